#pragma once
// What each MCP method does (revision 2025-11-25), in one table: for every
// request method and notification the server serves, the one handler that
// answers it, at once or by starting what answers it later, and where it
// stands in the handshake. The connection's loop hands every message to it,
// during the handshake and after; nothing else answers a method. A message's
// parts are read once on the loop, by the quick look or from its value
// (LineClass), and each handler takes the ones it needs: tools/call its
// tool's name and whether it has a task (its arguments are the call's own
// reading, on the thread that runs it: read_call_arguments), the task methods
// their taskId, notifications/cancelled its requestId.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "velmora_daemon/mcp/request_line.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/server.hpp"

namespace velmora::daemon::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kServerName = "velmora-mcp";
inline constexpr std::string_view kServerVersion = "1.0.0";

// A request or notification as the loop read it.
struct Incoming {
  LineClass parts;
  // Its line, or its value when the loop read it in full; read again only by
  // the handlers that need more than its parts (a tools/call's arguments,
  // the client's initialize parameters).
  CallInput input;
};

// Nothing to send now: a notification, or a request answered once what it
// started ends.
struct Later {};
// A handler's answer now: the result or the error; a result written once
// (ping's, tools/list's), sent as it is; or a result's JSON text made
// elsewhere (a task's outcome). Or Later.
using Reply = std::variant<Later, RequestOutcome, std::string_view, ResultText>;

// The connection as a handler sees it: what a request may start that ends
// later. Called on the loop's thread only.
class RequestHost {
 public:
  [[nodiscard]] virtual const std::shared_ptr<const McpServer>& server() const = 0;
  [[nodiscard]] virtual const std::shared_ptr<PeerRecord>& peer() const = 0;
  // A tools/call to run on a pool thread, in arrival order, once a thread is
  // free and there is room for its value; answered when it ends.
  virtual void start_call(Incoming& call) = 0;
  // What a task-mode call's work keeps while it holds the request: the
  // request counts against the bounds until the work lets go of it.
  [[nodiscard]] virtual std::shared_ptr<const void> hold_request() = 0;
  // tasks/result: its answer now when its task has ended (or is unknown),
  // else Later, and answered once the task ends or is cancelled.
  [[nodiscard]] virtual Reply await_result(const Incoming& request) = 0;
  // notifications/cancelled: the request it names is given up.
  virtual void cancel(const nlohmann::json& request_id) = 0;

 protected:
  ~RequestHost() = default;
};

// Where a method stands in the handshake: the first message must be
// `initialize` and the next "notifications/initialized"; a ping is answered
// before them too; everything else only after them.
enum class Handshake { After, Anytime, First, Second };

struct Method {
  std::string_view name;
  bool notification = false;
  Handshake handshake = Handshake::After;
  Reply (*handle)(RequestHost& host, Incoming& message) = nullptr;
  // The handler reads more of the request than its parts (a tools/call its
  // arguments, initialize the client's parameters), so a request the loop
  // read in full keeps its value for it.
  bool keeps_value = false;
};

// The request method (or notification) of that name; null for one the
// server does not serve: logging/setLevel, prompts/get, resources/read,
// resources/(un)subscribe, a notification's name, anything unknown.
[[nodiscard]] const Method* find_method(std::string_view name, bool notification);

// Where the message stands in the handshake: its method's step, After for
// any other message (one that does not read, is not a request, or names a
// method the table does not hold).
[[nodiscard]] Handshake handshake_step(const LineClass& message);

// What the message asks, answered or started: through its method when it is
// a request or notification (a request the table does not hold is answered
// -32601 with its method's name, such a notification ignored); -32700 with
// the reading's error for a line that does not read, -32600 "Invalid
// Request" for one that is not a request, nothing for a response. Whatever
// a handler throws is answered -32603 "internal error: ..." and logged at
// ERROR with the request's id. A line the quick look was unsure of must be
// read in full first (LineClass::Kind::Unsure is answered -32600).
[[nodiscard]] Reply dispatch(RequestHost& host, Incoming& message);

// Whether the value of a request read in full is kept for its handler: a
// tools/call's (for its arguments) and initialize's (for the client's
// parameters); of anything else only its parts are.
[[nodiscard]] bool keeps_value(const Message& m);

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

// -32603 "internal error: <what>", logged at ERROR with the request's id:
// what is thrown while a request is handled never ends the process unseen.
[[nodiscard]] McpError internal_error(const nlohmann::json& id, std::string_view what);

}  // namespace velmora::daemon::mcp
