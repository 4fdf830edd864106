/*
 * Turns serialised JSON text into a successful tool outcome, or the writer's failure into an
 * error, and builds the content envelope for a success.
 */
#include "velmora_daemon/mcp/tool_result.hpp"

namespace velmora::daemon::mcp {

nlohmann::json to_json(const CallToolResult& r) {
  // The payload stays a string inside the envelope: a text of {} goes out as "text": "{}", not as
  // a nested object.
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", r.text}}})}, {"isError", false}};
}

McpError serialize_error_to_mcp(std::string_view writer_message, std::string_view what) {
  return kind_error(codes::kInternalError, "serialize " + std::string(what) + ": " + std::string(writer_message),
                    "serialize_failure");
}

ToolOutcome json_text_result(common::JsonText text, std::string_view what) {
  if (!text) return std::unexpected(serialize_error_to_mcp(text.error(), what));
  return CallToolResult{std::move(*text)};
}

}  // namespace velmora::daemon::mcp
