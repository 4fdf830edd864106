#pragma once
// What each MCP request method does (revision 2025-11-25), in one table. The
// connection's loop answers every line from it, and handle_mcp_request (the
// same answers for a request value) does too, so no method is answered in
// two places. A request's parts are read once, by the quick look or from its
// value (LineClass), and each method takes the ones it needs: tools/call its
// tool's name and whether it has a task (its arguments are read on the
// thread that runs it), the task methods their taskId.
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_daemon/mcp/request_line.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/server.hpp"
#include "velmora_daemon/mcp/tasks.hpp"

namespace velmora::daemon::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kServerName = "velmora-mcp";
inline constexpr std::string_view kServerVersion = "1.0.0";

enum class MethodKind {
  Answer,      // answered at once from the request's parts
  Initialize,  // stores the client's parameters (the handshake's), then answers
  ToolCall,    // runs its tool on the pool, or becomes a task at once
  TaskResult,  // waits for its task, holding no thread
  // Notifications, never answered:
  Initialized,  // the client's end of the handshake
  Cancelled,    // the client gave up the request named by params.requestId
};

struct Method {
  std::string_view name;
  MethodKind kind = MethodKind::Answer;
  // Answer: the result or the error, from the request's parts.
  RequestOutcome (*answer)(const McpServer& server, const LineClass& request) = nullptr;
  // Answer, when the result is written once (ping's, tools/list's): its
  // JSON text, which the loop writes as it is.
  std::string_view (*result_text)(const McpServer& server) = nullptr;
};

// The request method of that name; null for one the server does not serve
// (logging/setLevel, prompts/get, resources/read, resources/(un)subscribe,
// a notification's name, anything unknown), answered method_not_found.
[[nodiscard]] const Method* find_request(std::string_view name);
// The notification of that name; null for one the server ignores.
[[nodiscard]] const Method* find_notification(std::string_view name);
// A request whose method is tools/call: the one request whose value is kept
// when the loop has to read its line in full.
[[nodiscard]] bool is_tool_call(const Message& m);
// -32601 with the method's name as the message.
[[nodiscard]] McpError method_not_found(std::string_view method);

// The initialize result: protocol version, the tools and tasks capabilities,
// the server's name and version. Cannot fail.
[[nodiscard]] nlohmann::json get_info();

// Stores the client's parameters on the peer record unless some are stored
// already, and answers get_info.
[[nodiscard]] nlohmann::json handle_initialize(const nlohmann::json& params, const RequestContext& ctx);

// Why a tools/call is answered before it runs or becomes a task: `name` is
// not a string, or the tool's task support refuses the call's mode (a tool
// the router does not know goes on, to be answered "tool not found").
[[nodiscard]] std::optional<McpError> tool_call_refusal(const McpServer& server, const LineClass& request);

// The result object, or the JSON-RPC error, of one request value, through
// the table. Safe to call from many threads at once; tasks/result blocks
// until its task is done. A tools/call's arguments move into its call.
[[nodiscard]] RequestOutcome handle_mcp_request(const std::shared_ptr<const McpServer>& server,
                                                JsonRpcRequest&& request, const RequestContext& ctx);
[[nodiscard]] RequestOutcome handle_mcp_request(const std::shared_ptr<const McpServer>& server,
                                                const JsonRpcRequest& request, const RequestContext& ctx);

}  // namespace velmora::daemon::mcp
