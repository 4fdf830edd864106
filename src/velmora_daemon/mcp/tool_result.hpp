#pragma once
// What a tool handler answers: one text content holding JSON, or a tool error.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_daemon/mcp/mcp_error.hpp"

namespace velmora::daemon::mcp {

// Written as {"content": [{"type": "text", "text": text}], "isError": false}:
// a tool that fails answers a JSON-RPC error instead (ToolOutcome's error),
// so a result is never an error.
struct CallToolResult {
  std::string text;
  friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};

using ToolOutcome = std::expected<CallToolResult, McpError>;

[[nodiscard]] nlohmann::json to_json(const CallToolResult& r);

// The value as compact JSON text in a successful result; a value that cannot
// be written (a string that is not UTF-8) gives serialize_error_to_mcp.
[[nodiscard]] ToolOutcome json_tool_result(const nlohmann::json& value);

// For handlers that write their JSON text themselves: the text unchanged.
[[nodiscard]] CallToolResult text_tool_result(std::string text);

// -32603 "serialize response: <writer's message>", data {"kind":"serialize_failure"}.
[[nodiscard]] McpError serialize_error_to_mcp(std::string_view writer_message);

}  // namespace velmora::daemon::mcp
