#include "velmora_daemon/mcp/methods.hpp"

#include <array>
#include <utility>

#include "velmora_common/log.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "velmora_daemon::mcp";

// Answers that are the same for every request.
RequestOutcome empty_completion(const McpServer&, const LineClass&) {
  return json{{"completion", {{"values", json::array()}}}};
}
RequestOutcome no_prompts(const McpServer&, const LineClass&) { return json{{"prompts", json::array()}}; }
RequestOutcome no_resources(const McpServer&, const LineClass&) { return json{{"resources", json::array()}}; }
RequestOutcome no_templates(const McpServer&, const LineClass&) { return json{{"resourceTemplates", json::array()}}; }

RequestOutcome ping(const McpServer&, const LineClass&) { return json::object(); }
std::string_view ping_text(const McpServer&) { return "{}"; }

RequestOutcome tools_list(const McpServer& server, const LineClass&) { return catalogue_of(server).tools_list; }
std::string_view tools_list_text(const McpServer& server) { return catalogue_of(server).tools_list_text; }

RequestOutcome tasks_get(const McpServer& server, const LineClass& r) { return handle_tasks_get(server, r.task_id); }
RequestOutcome tasks_list(const McpServer& server, const LineClass&) { return handle_tasks_list(server); }
RequestOutcome tasks_cancel(const McpServer& server, const LineClass& r) {
  return handle_tasks_cancel(server, r.task_id);
}

constexpr auto kMethods = std::to_array<Method>({
    {"initialize", MethodKind::Initialize},
    {"ping", MethodKind::Answer, ping, ping_text},
    {"completion/complete", MethodKind::Answer, empty_completion},
    {"prompts/list", MethodKind::Answer, no_prompts},
    {"resources/list", MethodKind::Answer, no_resources},
    {"resources/templates/list", MethodKind::Answer, no_templates},
    {"tools/list", MethodKind::Answer, tools_list, tools_list_text},
    {"tools/call", MethodKind::ToolCall},
    {"tasks/get", MethodKind::Answer, tasks_get},
    {"tasks/list", MethodKind::Answer, tasks_list},
    {"tasks/result", MethodKind::TaskResult},
    {"tasks/cancel", MethodKind::Answer, tasks_cancel},
    {"notifications/initialized", MethodKind::Initialized},
    {"notifications/cancelled", MethodKind::Cancelled},
});

bool is_notification(MethodKind kind) { return kind == MethodKind::Initialized || kind == MethodKind::Cancelled; }

const Method* find(std::string_view name) {
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

const Method* find_request(std::string_view name) {
  const Method* m = find(name);
  return m && !is_notification(m->kind) ? m : nullptr;
}

const Method* find_notification(std::string_view name) {
  const Method* m = find(name);
  return m && is_notification(m->kind) ? m : nullptr;
}

bool is_tool_call(const Message& m) {
  if (m.kind != Message::Kind::Request) return false;
  const Method* method = find_request(m.request.method);
  return method && method->kind == MethodKind::ToolCall;
}

McpError method_not_found(std::string_view method) { return plain_error(codes::kMethodNotFound, std::string(method)); }

json get_info() {
  return {{"protocolVersion", kProtocolVersion},
          {"capabilities", {{"tools", json::object()}, {"tasks", json::object()}}},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

json handle_initialize(const json& params, const RequestContext& ctx) {
  if (ctx.peer && !ctx.peer->has_client_params()) {
    if (!ctx.peer->set_client_params(params.is_null() ? json::object() : params)) {
      VLOG_WARN(kTarget, "trying to set peer info, which is already initialized");
    }
  }
  return get_info();
}

std::optional<McpError> tool_call_refusal(const McpServer& server, const LineClass& request) {
  if (!request.tool_name) return plain_error(codes::kInvalidParams, "invalid params: `name` must be a string");
  return task_mode_refusal(server, *request.tool_name, request.has_task);
}

RequestOutcome handle_mcp_request(const std::shared_ptr<const McpServer>& server, JsonRpcRequest&& request,
                                  const RequestContext& ctx) {
  const LineClass parts = class_of(request);
  const Method* method = find_request(parts.method);
  if (!method) return std::unexpected(method_not_found(parts.method));
  switch (method->kind) {
    case MethodKind::Answer: return method->answer(*server, parts);
    case MethodKind::Initialize: return handle_initialize(request.params, ctx);
    case MethodKind::TaskResult: return handle_tasks_result(*server, parts.task_id, ctx.stop);
    case MethodKind::Initialized:
    case MethodKind::Cancelled: return std::unexpected(method_not_found(parts.method));  // not requests
    case MethodKind::ToolCall: break;
  }
  if (auto refused = tool_call_refusal(*server, parts)) return std::unexpected(std::move(*refused));
  if (parts.has_task) return enqueue_tool_call_task(server, parts, CallInput(std::move(request)), ctx);
  auto answer = call_tool_route(CallContext{server, ctx, *parts.tool_name, arguments_of(std::move(request)), false});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return to_json(*answer);
}

RequestOutcome handle_mcp_request(const std::shared_ptr<const McpServer>& server, const JsonRpcRequest& request,
                                  const RequestContext& ctx) {
  return handle_mcp_request(server, JsonRpcRequest(request), ctx);
}

}  // namespace velmora::daemon::mcp
