#include "velmora_daemon/mcp/tool_result.hpp"

#include "velmora_daemon/mcp/json_text.hpp"

namespace velmora::daemon::mcp {

nlohmann::json to_json(const CallToolResult& r) {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", r.text}}})}, {"isError", false}};
}

ToolOutcome json_tool_result(const nlohmann::json& value) {
  auto text = write_json_text(value);
  if (!text) return std::unexpected(serialize_error_to_mcp(text.error()));
  return CallToolResult{std::move(*text)};
}

CallToolResult text_tool_result(std::string text) { return CallToolResult{std::move(text)}; }

McpError serialize_error_to_mcp(std::string_view writer_message) {
  return kind_error(codes::kInternalError, "serialize response: " + std::string(writer_message), "serialize_failure");
}

}  // namespace velmora::daemon::mcp
