/*
 * Routes one request by its method name to a fixed result, the tool list, a task operation or a
 * tool call. The const overload holds the table of methods; the rvalue one takes only tools/call
 * aside, to move its arguments, and passes the rest on. A tool call has its name and task mode
 * checked first, then is either enqueued as a task or run through a call context. Failures return
 * as the unexpected side of the outcome.
 */
#include "velmora_daemon/mcp/handler.hpp"

#include <utility>

#include "velmora_common/log.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "velmora_daemon::mcp";

McpError method_not_found(std::string_view method) { return plain_error(codes::kMethodNotFound, std::string(method)); }

// `Json` is json or const json.
template <class Json>
Json* member(Json& params, const char* key) {
  // Params that are not an object, a missing key and an explicit null all read as absent, so
  // `"task": null` makes a plain call.
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

RequestOutcome handle_tools_list(const McpServer& server) { return catalogue_of(server).tools_list; }

// The request comes by value so that one body serves both overloads: the const one copies it in,
// the rvalue one moves it.
RequestOutcome handle_tools_call(const std::shared_ptr<const McpServer>& server, JsonRpcRequest request,
                                 const RequestContext& ctx) {
  const json* name = member(std::as_const(request.params), "name");
  if (!name || !name->is_string()) {
    return std::unexpected(plain_error(codes::kInvalidParams, "invalid params: `name` must be a string"));
  }
  // A copy, because `name` points into the request, which is moved away below.
  const std::string tool = name->get<std::string>();
  const bool task = member(std::as_const(request.params), "task") != nullptr;
  // Settled before the paths part, so a refused call is neither enqueued nor run.
  if (auto refused = task_mode_refusal(*server, tool, task)) return std::unexpected(std::move(*refused));
  if (task) return enqueue_tool_call_task(server, std::move(request), ctx, tool);
  auto answer = call_tool_route(make_call_context(server, std::move(request), ctx));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return to_json(*answer);
}

}  // namespace

json get_info() {
  return {{"protocolVersion", kProtocolVersion},
          {"capabilities", {{"tools", json::object()}, {"tasks", json::object()}}},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

json handle_initialize(const json& params, const RequestContext& ctx) {
  // Another thread may store its parameters between this check and the set. A set that returns
  // false is only logged, and the client gets the same answer.
  if (ctx.peer && !ctx.peer->has_client_params()) {
    if (!ctx.peer->set_client_params(params.is_null() ? json::object() : params)) {
      VLOG_WARN(kTarget, "trying to set peer info, which is already initialized");
    }
  }
  return get_info();
}

CallContext make_call_context(const std::shared_ptr<const McpServer>& server, const JsonRpcRequest& request,
                              RequestContext ctx) {
  // The overload below empties the arguments out of its request, so it is given a copy and the
  // caller's stays whole.
  return make_call_context(server, JsonRpcRequest(request), std::move(ctx));
}

CallContext make_call_context(const std::shared_ptr<const McpServer>& server, JsonRpcRequest&& request,
                              RequestContext ctx) {
  CallContext call;
  call.server = server;
  call.request = std::move(ctx);
  // A missing or non-string name raises no error here and leaves tool_name at its default;
  // handle_tools_call refuses such a request earlier.
  if (const json* name = member(std::as_const(request.params), "name"); name && name->is_string()) {
    call.tool_name = name->get<std::string>();
  }
  if (json* args = member(request.params, "arguments")) {
    call.arguments.value = std::move(*args);
    call.arguments.duplicates = duplicates_below(request.duplicates, "/arguments");
  }
  call.task = member(std::as_const(request.params), "task") != nullptr;
  return call;
}

RequestOutcome handle_mcp_request(const std::shared_ptr<const McpServer>& server, JsonRpcRequest&& request,
                                  const RequestContext& ctx) {
  if (request.method == "tools/call") return handle_tools_call(server, std::move(request), ctx);
  return handle_mcp_request(server, std::as_const(request), ctx);
}

RequestOutcome handle_mcp_request(const std::shared_ptr<const McpServer>& server, const JsonRpcRequest& request,
                                  const RequestContext& ctx) {
  const std::string& m = request.method;
  if (m == "initialize") return handle_initialize(request.params, ctx);
  if (m == "ping") return json::object();
  // This and the three lists below answer empty, while prompts/get and resources/read end as
  // method not found.
  if (m == "completion/complete") return json{{"completion", {{"values", json::array()}}}};
  if (m == "prompts/list") return json{{"prompts", json::array()}};
  if (m == "resources/list") return json{{"resources", json::array()}};
  if (m == "resources/templates/list") return json{{"resourceTemplates", json::array()}};
  if (m == "tools/list") return handle_tools_list(*server);
  if (m == "tools/call") return handle_tools_call(server, request, ctx);
  if (m == "tasks/get") return handle_tasks_get(*server, request.params);
  if (m == "tasks/list") return handle_tasks_list(*server);
  if (m == "tasks/result") return handle_tasks_result(*server, request.params, ctx.stop);
  if (m == "tasks/cancel") return handle_tasks_cancel(*server, request.params);
  // logging/setLevel, prompts/get, resources/read, resources/(un)subscribe
  // and everything unknown.
  return std::unexpected(method_not_found(m));
}

}  // namespace velmora::daemon::mcp
