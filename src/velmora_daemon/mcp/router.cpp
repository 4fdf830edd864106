/*
 * Holds the tools by name, renders their list and runs their handlers. Routes are registered
 * first; the catalogue then takes the router over and builds the tools/list answer once, as a
 * value and as text. A call passes through read_call_arguments, which yields its arguments from a
 * line or a request value, and call_tool_route, which finds the handler by name. Failures come
 * back as error values in the shapes made at the end.
 */
#include "velmora_daemon/mcp/router.hpp"

#include "velmora_common/log.hpp"
#include "velmora_daemon/mcp/json_text.hpp"

namespace velmora::daemon::mcp {

namespace {
constexpr std::string_view kTarget = "velmora_daemon::mcp";
}

nlohmann::json to_json(const ToolDescriptor& d) {
  nlohmann::json j = {{"name", d.name}, {"description", d.description}};
  j["inputSchema"] = d.input_schema ? *d.input_schema : nlohmann::json::object();
  if (d.task_support) {
    static constexpr std::string_view kNames[] = {"forbidden", "optional", "required"};
    // The enumerator's value is the index, so kNames must stay in the order of TaskSupport.
    j["execution"] = {{"taskSupport", kNames[static_cast<int>(*d.task_support)]}};
  }
  return j;
}

TaskSupport task_support_of(const ToolDescriptor& d) { return d.task_support.value_or(TaskSupport::Forbidden); }

// Gathers every problem instead of stopping at the first, except for an empty name, which has no
// front or back to test. For example "-a b" yields three: spaces, a dash at an end, and the space
// again as an invalid character.
std::vector<std::string> tool_name_violations(std::string_view name) {
  std::vector<std::string> out;
  if (name.empty()) {
    out.emplace_back("tool name is empty");
    return out;
  }
  if (name.size() > 128) out.push_back("tool name exceeds 128 characters (" + std::to_string(name.size()) + ")");
  if (name.find(' ') != std::string_view::npos) out.emplace_back("tool name contains spaces");
  if (name.find(',') != std::string_view::npos) out.emplace_back("tool name contains commas");
  if (name.front() == '-' || name.back() == '-') out.emplace_back("tool name starts or ends with a dash");
  if (name.front() == '.' || name.back() == '.') out.emplace_back("tool name starts or ends with a dot");
  std::string bad;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    // Each offending character is listed once, in order of first appearance.
    if (!ok && bad.find(c) == std::string::npos) bad += c;
  }
  if (!bad.empty()) out.push_back("tool name contains invalid characters: " + log::debug_quote(bad));
  return out;
}

void ToolRouter::add_route(Route route) {
  const auto problems = tool_name_violations(route.descriptor.name);
  for (const auto& p : problems) {
    VLOG_WARN(kTarget, "invalid tool name", log::dbg("tool", route.descriptor.name), log::disp("problem", p));
  }
  if (!problems.empty()) {
    VLOG_WARN(kTarget, "registering the tool despite its invalid name", log::dbg("tool", route.descriptor.name));
  }
  // The key is copied out before the route is moved. A second route of the same name replaces the
  // first.
  std::string key = route.descriptor.name;
  routes_.insert_or_assign(std::move(key), std::move(route));
}

const Route* ToolRouter::find(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<ToolDescriptor> ToolRouter::descriptors() const {
  std::vector<ToolDescriptor> out;
  out.reserve(routes_.size());
  for (const auto& [_, r] : routes_) out.push_back(r.descriptor);  // the map keeps byte order
  return out;
}

ToolCatalogue::ToolCatalogue(ToolRouter routes) : router(std::move(routes)) {
  nlohmann::json tools = nlohmann::json::array();
  // Reads the member, since the parameter of nearly the same name has already been moved from.
  for (const auto& d : router.descriptors()) tools.push_back(to_json(d));
  tools_list = nlohmann::json{{"tools", std::move(tools)}};
  // Descriptions and schemas are our own ASCII and UTF-8 texts.
  tools_list_text = write_json_text(tools_list).value_or(R"({"tools":[]})");
}

const ToolCatalogue& catalogue_of(const McpServer& server) { return *server.catalogue; }

const ToolRouter& router_of(const McpServer& server) { return catalogue_of(server).router; }

const ToolDescriptor* get_tool(const McpServer& server, std::string_view name) {
  if (const Route* r = router_of(server).find(name)) return &r->descriptor;
  return nullptr;
}

// An unknown name is answered as invalid params; otherwise the handler runs on the caller's thread
// and its outcome is returned unchanged.
ToolOutcome call_tool_route(const CallContext& ctx) {
  const Route* route = router_of(*ctx.server).find(ctx.tool_name);
  if (!route) return std::unexpected(plain_error(codes::kInvalidParams, "tool not found"));
  return route->handler(ctx);
}

// Absent or null arguments, or params that are not an object, give a default ToolArguments. The
// value is moved out of the request, and the repeated names kept are those below /arguments.
ToolArguments arguments_of(JsonRpcRequest&& request) {
  ToolArguments arguments;
  if (!request.params.is_object()) return arguments;
  auto it = request.params.find("arguments");
  if (it == request.params.end() || it->is_null()) return arguments;
  arguments.value = std::move(*it);
  arguments.duplicates = duplicates_below(request.duplicates, "/arguments");
  return arguments;
}

// Consumes the input, so it can be called once per call: the request is moved from, or the line is
// emptied.
std::expected<ToolArguments, std::string> read_call_arguments(CallInput& input) {
  if (auto* request = std::get_if<JsonRpcRequest>(&input)) return arguments_of(std::move(*request));
  auto& line = std::get<std::string>(input);
  auto parsed = read_request_line(line);
  // Swapping with a temporary gives up the line's buffer, which clear() need not do, so the text
  // is not held while the call runs.
  std::string().swap(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return arguments_of(std::move(classify_message(std::move(*parsed)).request));
}

McpError decode_error(std::string_view decoder_message) {
  return plain_error(codes::kInvalidParams, "failed to deserialize parameters: " + std::string(decoder_message));
}

McpError args_error_to_mcp(const ArgsError& error) {
  // An empty kind marks a plain decoding failure, which gets the standard prefix; otherwise the
  // message stands as given and the kind goes with it.
  if (error.kind.empty()) return decode_error(error.message);
  return kind_error(codes::kInvalidParams, error.message, error.kind);
}

}  // namespace velmora::daemon::mcp
