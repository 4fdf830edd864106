#pragma once
// The JSON-RPC error value every MCP answer can carry, and the tool error
// convention built on it. The components below return errors of their own;
// tools/tool_errors.hpp maps each onto this.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace velmora::daemon::mcp {

namespace codes {
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kResourceNotFound = -32002;  // "task not found"
}  // namespace codes

struct McpError {
  std::int32_t code = codes::kInternalError;
  std::string message;
  std::optional<nlohmann::json> data;  // absent, not an empty object, when there is none

  friend bool operator==(const McpError&, const McpError&) = default;
};

// An error without data (protocol-level refusals and argument decoding).
[[nodiscard]] inline McpError plain_error(std::int32_t code, std::string message) {
  return McpError{code, std::move(message), std::nullopt};
}

// A tool error: `data` is {"kind": kind}; callers add further members to
// data themselves (the object keeps them in byte order of their names).
[[nodiscard]] inline McpError kind_error(std::int32_t code, std::string message, std::string_view kind) {
  return McpError{code, std::move(message), nlohmann::json{{"kind", kind}}};
}

// The JSON-RPC error object: {"code", "message"} and "data" when present.
[[nodiscard]] inline nlohmann::json to_json(const McpError& e) {
  nlohmann::json j = {{"code", e.code}, {"message", e.message}};
  if (e.data) j["data"] = *e.data;
  return j;
}

}  // namespace velmora::daemon::mcp
