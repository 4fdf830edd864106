#pragma once
// Tools by name: descriptors (what tools/list publishes) paired with handlers
// (what tools/call runs), and the call path from a request to a handler.
//
// The 29 tools themselves live in tools/: their handlers, one file per group
// (declared in tools/handlers.hpp), and tools/catalogue.cpp, which pairs each
// name with its description, argument record and handler.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/request_line.hpp"
#include "velmora_daemon/mcp/server.hpp"
#include "velmora_daemon/mcp/tool_result.hpp"

namespace velmora::daemon::mcp {

enum class TaskSupport { Forbidden, Optional, Required };

struct ToolDescriptor {
  std::string name;
  std::string description;
  std::shared_ptr<const nlohmann::json> input_schema;  // shared per thread and record type
  std::optional<TaskSupport> task_support;              // absent: no `execution` member
};

// {"description", "execution"?: {"taskSupport"}, "inputSchema", "name"}.
[[nodiscard]] nlohmann::json to_json(const ToolDescriptor& d);
// What the task-mode check reads: a missing `execution` counts as forbidden.
[[nodiscard]] TaskSupport task_support_of(const ToolDescriptor& d);

// Everything a handler gets for one call; what the tools work on (library
// root, bound workspace, engine, citation runtime) it finds in `server`.
struct CallContext {
  std::shared_ptr<const McpServer> server;
  RequestContext request;  // request.stop: checked between steps of long work
  std::string tool_name;
  ToolArguments arguments;
  bool task = false;  // the call carried a `task` member
};

// A stateless operation: it captures nothing.
using ToolHandler = ToolOutcome (*)(const CallContext&);

struct Route {
  ToolDescriptor descriptor;
  ToolHandler handler = nullptr;
};

class ToolRouter {
 public:
  // Logs a warning for each way the name breaks the MCP naming rule and
  // registers it anyway; a name already present is replaced.
  void add_route(Route route);
  [[nodiscard]] const Route* find(std::string_view name) const;  // exact, case-sensitive
  // Every descriptor, sorted by name in byte order.
  [[nodiscard]] std::vector<ToolDescriptor> descriptors() const;
  [[nodiscard]] std::size_t size() const { return routes_.size(); }

 private:
  std::map<std::string, Route, std::less<>> routes_;
};

// The ways a tool name breaks the naming rule (empty when it passes): not
// empty, at most 128 characters, no space or comma, no leading or trailing
// dash or dot, only A-Z a-z 0-9 _ - .
[[nodiscard]] std::vector<std::string> tool_name_violations(std::string_view name);

// A new router with the 29 catalogue routes (tools/catalogue.cpp). Their
// handlers need a server with an engine and a citation runtime.
[[nodiscard]] ToolRouter tool_router();

// The router a server answers with, built once, and its tools/list answer
// written once: descriptors never change while the server lives.
struct ToolCatalogue {
  explicit ToolCatalogue(ToolRouter routes);
  ToolRouter router;
  nlohmann::json tools_list;    // {"tools": [...]}, sorted by name
  std::string tools_list_text;  // the same as compact JSON text
};

// The server's catalogue and its router.
[[nodiscard]] const ToolCatalogue& catalogue_of(const McpServer& server);
[[nodiscard]] const ToolRouter& router_of(const McpServer& server);

// The named tool's descriptor in the server's router, or null.
[[nodiscard]] const ToolDescriptor* get_tool(const McpServer& server, std::string_view name);

// Runs a call directly: -32602 "tool not found" (no data) for an unknown name,
// else the handler's answer.
[[nodiscard]] ToolOutcome call_tool_route(const CallContext& ctx);

// A tools/call as the connection hands it on: the request's line, read on
// the thread that runs the call (so the loop never builds the value of its
// arguments), or its value when the loop had to read it in full.
using CallInput = std::variant<std::string, JsonRpcRequest>;

// The call's `arguments` moved out of its request, with their repeated
// member names re-rooted below them.
[[nodiscard]] ToolArguments arguments_of(JsonRpcRequest&& request);
// The call's reading: a tools/call line has two, each for one thing. The
// loop's reading (the quick look, request_line.hpp) routes it without
// building any value; this one, on the thread that runs the call, builds
// the value of its arguments, so the loop never spends the time a large
// arguments object takes. A request the loop read in full is not read again.
// The line is let go at once. The error is the reader's, for a line that
// does not read (the quick look took it, so this does not happen).
[[nodiscard]] std::expected<ToolArguments, std::string> read_call_arguments(CallInput& input);

// -32602 "failed to deserialize parameters: <decoder text>", no data.
[[nodiscard]] McpError decode_error(std::string_view decoder_message);

// A decoding failure as decode_error; a value the domain refuses as -32602
// with its message and data {"kind": its kind}.
[[nodiscard]] McpError args_error_to_mcp(const ArgsError& error);

// The route of a tool whose handler takes a decoded record: arguments that
// make no record answer args_error_to_mcp and the operation never runs.
template <class Args, ToolOutcome (*Op)(const CallContext&, Args)>
ToolOutcome decoded(const CallContext& ctx) {
  auto args = decode_args<Args>(ctx.arguments);
  if (!args) return std::unexpected(args_error_to_mcp(args.error()));
  return Op(ctx, std::move(*args));
}

}  // namespace velmora::daemon::mcp
