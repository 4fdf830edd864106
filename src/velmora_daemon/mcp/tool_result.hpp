#pragma once
// What a tool handler answers: one text content holding JSON, or a tool error.
// Every answer takes one way here: the domain's record (or a JSON value, or a
// list of either) written by its write_json overload into common::JsonOut,
// and the text made the result, a writer failure mapped once.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_common/json_out.hpp"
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

// -32603 "serialize <what>: <writer's message>", data {"kind":"serialize_failure"}.
// Every tool says "response" but the library readers, which name what they
// wrote ("rows", "entry", "blocks").
[[nodiscard]] McpError serialize_error_to_mcp(std::string_view writer_message, std::string_view what = "response");

// The text in a successful result, or its writer's failure as
// serialize_error_to_mcp: the one place a tool's answer becomes its result.
[[nodiscard]] ToolOutcome json_text_result(common::JsonText text, std::string_view what = "response");

// The answer `value` as compact JSON text (its write_json overload; a JSON
// value keeps its members in byte order of their names) in a successful
// result, or serialize_error_to_mcp when a string is not UTF-8.
template <class T>
[[nodiscard]] ToolOutcome json_tool_result(const T& value, std::string_view what = "response") {
  return json_text_result(common::json_text(value), what);
}

}  // namespace velmora::daemon::mcp
