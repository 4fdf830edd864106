/*
 * Matches each classified line to a row of one static table and runs the handler found there.
 * dispatch() first answers lines that are no usable message, then looks the method up by name and
 * by whether it is a notification, and turns what a handler throws into an internal error. A
 * handler returns an outcome, text already written, or Later{} when nothing goes back now, as for
 * notifications and for tool calls handed to the host. handshake_step() and keeps_value() read the
 * same table, so a method's ordering and its handling are set in one row.
 */
#include "velmora_daemon/mcp/methods.hpp"

#include <array>
#include <exception>
#include <utility>

#include "velmora_common/log.hpp"
#include "velmora_daemon/mcp/tasks.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "velmora_daemon::mcp";

// The stop token is empty, so nothing handed this context can be stopped through it.
RequestContext context_of(RequestHost& host, const Incoming& m) { return {m.parts.id, std::stop_token{}, host.peer()}; }

// The initialize parameters, read from the line only while none are stored:
// a later initialize gets the same answer and changes nothing.
json initialize_params(const Incoming& m) {
  // A line read in full elsewhere already carries its value; otherwise the input is still text and
  // is parsed here.
  if (const auto* request = std::get_if<JsonRpcRequest>(&m.input)) return request->params;
  auto parsed = read_request_line(std::get<std::string>(m.input));
  // The quick look took the line, so this reading does too.
  if (!parsed) return json::object();
  return classify_message(std::move(*parsed)).request.params;
}

Reply initialize(RequestHost& host, Incoming& m) {
  const auto& peer = host.peer();
  // Null stands for parameters not read: handle_initialize() makes the same test on the peer and
  // so does not look at them.
  const json params = peer && !peer->has_client_params() ? initialize_params(m) : json(nullptr);
  return RequestOutcome(handle_initialize(params, context_of(host, m)));
}

Reply ping(RequestHost&, Incoming&) { return std::string_view("{}"); }

// Answers that are the same for every request.
Reply empty_completion(RequestHost&, Incoming&) {
  return RequestOutcome(json{{"completion", {{"values", json::array()}}}});
}
Reply no_prompts(RequestHost&, Incoming&) { return RequestOutcome(json{{"prompts", json::array()}}); }
Reply no_resources(RequestHost&, Incoming&) { return RequestOutcome(json{{"resources", json::array()}}); }
Reply no_templates(RequestHost&, Incoming&) { return RequestOutcome(json{{"resourceTemplates", json::array()}}); }

Reply tools_list(RequestHost& host, Incoming&) {
  // The reply is a view of text written beforehand, so the catalogue must outlive it.
  return std::string_view(catalogue_of(*host.server()).tools_list_text);
}

// Refused at once, or a task made at once, or run on the pool.
Reply tools_call(RequestHost& host, Incoming& m) {
  const auto& server = host.server();
  // Checked before anything is queued or started, so a refused call leaves no task behind.
  if (auto refused = tool_call_refusal(*server, m.parts)) return RequestOutcome(std::unexpected(std::move(*refused)));
  if (m.parts.has_task) {
    // context_of() reads m.parts and not the input being moved, so it does not matter which
    // argument is evaluated first.
    return enqueue_tool_call_task(server, m.parts, std::move(m.input), context_of(host, m), host.hold_request());
  }
  host.start_call(m);
  return Later{};
}

Reply tasks_get(RequestHost& host, Incoming& m) { return handle_tasks_get(*host.server(), m.parts.task_id); }
Reply tasks_list(RequestHost& host, Incoming&) { return handle_tasks_list(*host.server()); }
Reply tasks_result(RequestHost& host, Incoming& m) { return host.await_result(m); }
Reply tasks_cancel(RequestHost& host, Incoming& m) { return handle_tasks_cancel(*host.server(), m.parts.task_id); }

Reply initialized(RequestHost&, Incoming&) {
  VLOG_INFO(kTarget, "client initialized");
  return Later{};
}

// A withdrawn tasks/result wait takes nothing; a call given up while it
// waits for a thread never runs.
Reply cancelled(RequestHost& host, Incoming& m) {
  if (m.parts.cancel_id) host.cancel(*m.parts.cancel_id);
  return Later{};
}

// The first two fields are the key; then come the handshake step, the handler and, for initialize
// and tools/call, a final true that keeps_value() reports.
constexpr auto kMethods = std::to_array<Method>({
    {"initialize", false, Handshake::First, initialize, true},
    {"ping", false, Handshake::Anytime, ping},
    {"completion/complete", false, Handshake::After, empty_completion},
    {"prompts/list", false, Handshake::After, no_prompts},
    {"resources/list", false, Handshake::After, no_resources},
    {"resources/templates/list", false, Handshake::After, no_templates},
    {"tools/list", false, Handshake::After, tools_list},
    {"tools/call", false, Handshake::After, tools_call, true},
    {"tasks/get", false, Handshake::After, tasks_get},
    {"tasks/list", false, Handshake::After, tasks_list},
    {"tasks/result", false, Handshake::After, tasks_result},
    {"tasks/cancel", false, Handshake::After, tasks_cancel},
    {"notifications/initialized", true, Handshake::Second, initialized},
    {"notifications/cancelled", true, Handshake::After, cancelled},
});

const Method* method_of(const LineClass& c) {
  if (c.kind != LineClass::Kind::Request && c.kind != LineClass::Kind::Notification) return nullptr;
  return find_method(c.method, c.kind == LineClass::Kind::Notification);
}

Reply error_reply(McpError e) { return RequestOutcome(std::unexpected(std::move(e))); }

}  // namespace

// Name and kind must both match: "ping" sent as a notification misses its row, which is marked
// false, and gives null. A pointer returned stays good for the life of the program, as the table
// is static.
const Method* find_method(std::string_view name, bool notification) {
  for (const Method& m : kMethods) {
    if (m.name == name && m.notification == notification) return &m;
  }
  return nullptr;
}

// Lines that are neither request nor notification, and names not in the table, count as After,
// like ordinary methods.
Handshake handshake_step(const LineClass& message) {
  const Method* m = method_of(message);
  return m ? m->handshake : Handshake::After;
}

Reply dispatch(RequestHost& host, Incoming& message) {
  const LineClass& c = message.parts;
  switch (c.kind) {
    case LineClass::Kind::Refused:
      return error_reply(plain_error(codes::kParseError, "Parse error: " + c.refusal));
    case LineClass::Kind::Unsure:
    case LineClass::Kind::Invalid:
      return error_reply(plain_error(codes::kInvalidRequest, "Invalid Request"));
    case LineClass::Kind::Response:
      VLOG_DEBUG(kTarget, "ignoring a response from the client");
      return Later{};
    case LineClass::Kind::Request:
    case LineClass::Kind::Notification:
      break;
  }
  const Method* method = method_of(c);
  if (!method) {
    // JSON-RPC gives notifications no answer, not even for an unknown method.
    if (c.kind == LineClass::Kind::Notification) return Later{};
    return error_reply(method_not_found(c.method));
  }
  try {
    return method->handle(host, message);
  } catch (const std::exception& e) {
    // Made before the kind is tested because internal_error() also writes the log: a failed
    // notification is logged though nobody is answered.
    McpError error = internal_error(c.id, e.what());
    if (c.kind == LineClass::Kind::Notification) return Later{};
    return error_reply(std::move(error));
  } catch (...) {
    McpError error = internal_error(c.id, "unknown exception");
    if (c.kind == LineClass::Kind::Notification) return Later{};
    return error_reply(std::move(error));
  }
}

bool keeps_value(const Message& m) {
  if (m.kind != Message::Kind::Request) return false;
  const Method* method = find_method(m.request.method, false);
  return method && method->keeps_value;
}

McpError method_not_found(std::string_view method) { return plain_error(codes::kMethodNotFound, std::string(method)); }

McpError internal_error(const json& id, std::string_view what) {
  VLOG_ERROR(kTarget, "handling a request failed", log::disp("id", id.dump()), log::disp("error", std::string(what)));
  return plain_error(codes::kInternalError, "internal error: " + std::string(what));
}

json get_info() {
  return {{"protocolVersion", kProtocolVersion},
          {"capabilities", {{"tools", json::object()}, {"tasks", json::object()}}},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

json handle_initialize(const json& params, const RequestContext& ctx) {
  if (ctx.peer && !ctx.peer->has_client_params()) {
    // Null params are stored as {}. A false return means they were set between the test above and
    // this call; the answer is the same either way.
    if (!ctx.peer->set_client_params(params.is_null() ? json::object() : params)) {
      VLOG_WARN(kTarget, "trying to set peer info, which is already initialized");
    }
  }
  return get_info();
}

std::optional<McpError> tool_call_refusal(const McpServer& server, const LineClass& request) {
  // Tested first because the next line dereferences the name.
  if (!request.tool_name) return plain_error(codes::kInvalidParams, "invalid params: `name` must be a string");
  return task_mode_refusal(server, *request.tool_name, request.has_task);
}

}  // namespace velmora::daemon::mcp
