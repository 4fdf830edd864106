#pragma once
// The answer to every MCP request method (revision 2025-11-25).
#include <memory>

#include <nlohmann/json.hpp>

#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/server.hpp"
#include "velmora_daemon/mcp/tasks.hpp"

namespace velmora::daemon::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kServerName = "velmora-mcp";
inline constexpr std::string_view kServerVersion = "1.0.0";

// The initialize result: protocol version, the tools and tasks capabilities,
// the server's name and version. Cannot fail.
[[nodiscard]] nlohmann::json get_info();

// Stores the client's parameters on the peer record unless some are stored
// already, and answers get_info.
[[nodiscard]] nlohmann::json handle_initialize(const nlohmann::json& params, const RequestContext& ctx);

// The result object, or the JSON-RPC error, of one request. Safe to call from
// many threads at once; tasks/result blocks until its task is done.
[[nodiscard]] RequestOutcome handle_mcp_request(const std::shared_ptr<const McpServer>& server,
                                                const JsonRpcRequest& request, const RequestContext& ctx);
// The same, given the request: a tools/call's arguments move into its call
// rather than being copied.
[[nodiscard]] RequestOutcome handle_mcp_request(const std::shared_ptr<const McpServer>& server,
                                                JsonRpcRequest&& request, const RequestContext& ctx);

// The call context of a tools/call request (its name, arguments and `task`).
[[nodiscard]] CallContext make_call_context(const std::shared_ptr<const McpServer>& server,
                                            const JsonRpcRequest& request, RequestContext ctx);
[[nodiscard]] CallContext make_call_context(const std::shared_ptr<const McpServer>& server,
                                            JsonRpcRequest&& request, RequestContext ctx);

}  // namespace velmora::daemon::mcp
