// The connection: handshake, framing errors, concurrency, cancellation,
// backpressure and the end of serving, over real pipes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <deque>
#include <future>
#include <map>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "test_support.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/connection.hpp"
#include "velmora_daemon/signals/signals.hpp"

namespace velmora::daemon::mcp {
namespace {

// As in the daemon: the stop signals are blocked before any thread of the
// process exists, so the watcher serving starts is the one that takes them.
void block_stop_signals(int, char**, char**) { signals::block_signals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*g_block_stop_signals)(int, char**, char**) = &block_stop_signals;

using nlohmann::json;
using testing::initialize_params;
using testing::notification;
using testing::request;

testing::Gate g_release;
testing::Gate g_entered;
// Calls whose id is 100 + i wait at a gate of their own, so a test can end
// them one at a time; the others wait at g_release.
std::array<testing::Gate, 4> g_gates;

testing::Gate& gate_of(const json& id) {
  if (id.is_number_integer()) {
    const auto i = id.get<std::int64_t>() - 100;
    if (i >= 0 && i < static_cast<std::int64_t>(g_gates.size())) return g_gates[static_cast<std::size_t>(i)];
  }
  return g_release;
}

using testing::eventually;

void reset_gates() {
  g_release.reset();
  g_entered.reset();
  for (auto& g : g_gates) g.reset();
}

void open_gates() {
  g_release.open();
  for (auto& g : g_gates) g.open();
}
std::atomic<bool> g_stopped{false};
std::atomic<int> g_running{0};  // slow calls running now, and the most at once
std::atomic<int> g_most{0};

ToolOutcome slow_tool(const CallContext& ctx) {
  const int now = ++g_running;
  for (int most = g_most; most < now && !g_most.compare_exchange_weak(most, now);) {
  }
  struct Leave {
    ~Leave() { --g_running; }
  } leave;
  g_entered.open();
  if (!gate_of(ctx.request.id).wait(ctx.request.stop)) {
    g_stopped = true;
    return std::unexpected(plain_error(-32603, "stopped"));
  }
  return CallToolResult{"slow done"};
}

ToolOutcome fast_tool(const CallContext&) { return CallToolResult{"fast done"}; }

ToolOutcome throwing_tool(const CallContext&) { throw std::runtime_error("boom"); }

// A short call, as a quick tool of the catalogue takes.
ToolOutcome short_tool(const CallContext&) {
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  return CallToolResult{"short done"};
}

// The catalogue and four tools of the tests'.
constexpr std::size_t kTools = 33;

ToolRouter router_with_slow_tool() {
  ToolRouter router = tool_router();
  for (auto [name, handler] : {std::pair{"slow", &slow_tool}, std::pair{"fast", &fast_tool},
                               std::pair{"short", &short_tool}, std::pair{"throws", &throwing_tool}}) {
    Route route;
    route.descriptor.name = name;
    route.descriptor.input_schema = cached_input_schema<EmptyArgs>();
    route.descriptor.task_support = TaskSupport::Optional;
    route.handler = handler;
    router.add_route(route);
  }
  return router;
}

json call(const json& id, const char* tool) { return request(id, "tools/call", {{"name", tool}}); }

// The tools' gates closed and their counts at zero, for the next row.
void reset_tools() {
  reset_gates();
  g_stopped = false;
  g_running = 0;
  g_most = 0;
}

// Serving on pipes of its own with limits of its own, for rows that each
// need a fresh connection; initialized once made. Its end lets every held
// call go.
struct Session {
  Session(std::shared_ptr<const McpServer> server, const ServeLimits& limits) : limits_(limits) {
    done = std::async(std::launch::async, [this, server] { return serve(server, in.fd(), out.fd(), limits_, &probe); });
    in.push_burst({request(0, "initialize", initialize_params()).dump(), notification("notifications/initialized").dump()});
    initialized = out.wait_for(1).size() == 1;
  }
  ~Session() {
    open_gates();
    in.close();
    if (done.valid()) (void)done.get();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  std::expected<void, ServeError> finish() {
    in.close();
    return done.get();
  }

  const ServeLimits limits_;
  testing::ChannelSource in;
  testing::ChannelSink out;
  ServeProbe probe;
  bool initialized = false;
  std::future<std::expected<void, ServeError>> done;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    reset_gates();
    g_stopped = false;
    g_running = 0;
    g_most = 0;
  }
  void TearDown() override {
    open_gates();
    out_.release();
    in_.close();
    if (done_.valid()) (void)done_.get();
    // A task's work may still be starting on the pool after serving ended
    // (it holds the server until it is done): it must not outlive the test's
    // gates.
    EXPECT_TRUE(eventually([&] { return server_.use_count() == 1; }));
  }
  void start() {
    done_ = std::async(std::launch::async, [this] { return serve(server_, in_.fd(), out_.fd(), limits_, &probe_); });
  }
  // Starts serving: initialize, its answer, and the initialized notification.
  void handshake() {
    start();
    in_.push(request(0, "initialize", initialize_params()));
    ASSERT_EQ(out_.message(0)["id"], 0);
    in_.push(notification("notifications/initialized"));
  }
  std::expected<void, ServeError> finish() {
    in_.close();
    return done_.get();
  }
  // The next n answers, by id.
  std::map<std::string, json> answers(std::size_t first, std::size_t n) {
    std::map<std::string, json> by_id;
    for (std::size_t i = first; i < first + n; ++i) {
      json m = out_.message(i);
      by_id[m["id"].is_string() ? m["id"].get<std::string>() : m["id"].dump()] = m;
    }
    return by_id;
  }

  ServeLimits limits_;
  ServeProbe probe_;
  std::shared_ptr<const McpServer> server_ = make_mcp_server({.router = router_with_slow_tool()});
  test_support::ScopedLogCapture capture_;
  testing::ChannelSource in_;
  testing::ChannelSink out_;
  std::future<std::expected<void, ServeError>> done_;
};

TEST_F(ServeTest, PingBeforeInitializeThenServes) {
  start();
  in_.push(request("p", "ping"));
  in_.push(request(1, "initialize", initialize_params("2024-11-05")));
  in_.push(notification("notifications/initialized"));
  in_.push(request(2, "tools/list"));
  EXPECT_EQ(out_.message(0), json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_EQ(out_.message(1)["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(out_.message(2)["result"]["tools"].size(), kTools);
  ASSERT_TRUE(finish().has_value());
  EXPECT_TRUE(capture_->saw(log::Level::Info, "client initialized"));
}

struct HandshakeRow {
  const char* name;
  std::vector<std::string> lines;
  std::size_t answers;  // lines the server writes before giving up
  const char* message;
};

TEST(ServeHandshake, FailuresEndTheConnection) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string init = request(1, "initialize", initialize_params()).dump();
  const HandshakeRow rows[] = {
      {"end of input", {}, 0, "connection closed before the initialize request"},
      {"garbage first", {"hello"}, 0, "expected an initialize request, got a line that is not JSON: "},
      {"another request first", {request(1, "tools/list").dump()}, 0,
       "expected an initialize request, got request \"tools/list\""},
      {"a notification first", {notification("notifications/initialized").dump()}, 0,
       "expected an initialize request, got notification \"notifications/initialized\""},
      {"not a request first", {R"({"jsonrpc":"2.0","id":1})"}, 0,
       "expected an initialize request, got a message that is not a JSON-RPC request"},
      {"end before initialized", {init}, 1, "connection closed before the initialized notification"},
      {"garbage before initialized", {init, "hello"}, 1,
       "expected the initialized notification, got a line that is not JSON: "},
      {"request before initialized", {init, request(2, "tools/list").dump()}, 1,
       "expected the initialized notification, got request \"tools/list\""},
      {"a tool call before initialized", {init, call(2, "fast").dump()}, 1,
       "expected the initialized notification, got request \"tools/call\""},
      // A ping is answered before initialize, but not a line that does not
      // read, whatever it seems to be.
      {"a line the full reading refuses, as a ping", {testing::repeats_under_a_long_name("ping", 200, 15)}, 0,
       "expected an initialize request, got a line that is not JSON: too many repeated member names"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ChannelSource in;
    testing::ChannelSink out;
    for (const auto& l : row.lines) in.push(l);
    in.close();
    auto r = serve(make_mcp_server({}), in.fd(), out.fd());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, ServeError::Stage::Init);
    EXPECT_TRUE(r.error().message.starts_with(row.message)) << r.error().message;
    EXPECT_TRUE(r.error().to_string().starts_with("velmora-mcp serve init failed: "));
    EXPECT_EQ(out.finish().size(), row.answers);
  }
}

TEST_F(ServeTest, BadLinesAreAnsweredAndServingGoesOn) {
  handshake();
  in_.push(std::string("this is not json"));
  in_.push(std::string(R"({"jsonrpc":"2.0","id":5})"));
  in_.push(std::string(R"([{"jsonrpc":"2.0","id":6,"method":"ping"}])"));
  in_.push(std::string(R"({"id":7,"method":"ping"})"));
  in_.push(std::string(R"({"jsonrpc":"2.0","id":null,"method":"ping"})"));
  in_.push(std::string(R"({"jsonrpc":"2.0","id":8,"result":{}})"));  // a response: nothing to answer
  in_.push(notification("notifications/roots/list_changed"));
  in_.push(std::string(""));
  in_.push(request(9, "ping"));
  auto m = [&](std::size_t i) { return out_.message(i); };
  EXPECT_EQ(m(1)["error"]["code"], -32700);
  EXPECT_TRUE(m(1)["id"].is_null());
  EXPECT_EQ(m(2), json::parse(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"));
  EXPECT_EQ(m(3)["error"]["code"], -32600);
  EXPECT_TRUE(m(3)["id"].is_null());
  EXPECT_EQ(m(4)["error"]["code"], -32600);
  EXPECT_EQ(m(4)["id"], 7);
  EXPECT_EQ(m(5)["error"]["code"], -32600);
  EXPECT_TRUE(m(5)["id"].is_null());
  EXPECT_EQ(m(6), json::parse(R"({"jsonrpc":"2.0","id":9,"result":{}})"));
  ASSERT_TRUE(finish().has_value());
  EXPECT_EQ(out_.finish().size(), 7u);
}

TEST_F(ServeTest, AnswersLeaveInCompletionOrder) {
  handshake();
  in_.push(call(1, "slow"));
  g_entered.wait();
  in_.push(request(2, "ping"));
  EXPECT_EQ(out_.message(1)["id"], 2);
  g_release.open();
  const json slow = out_.message(2);
  EXPECT_EQ(slow["id"], 1);
  EXPECT_EQ(slow["result"]["content"][0]["text"], "slow done");
}

// An agent's parallel calls in one write: the fast one's answer leaves as
// soon as it is made, before either slow one ends.
TEST_F(ServeTest, AFastAnswerBetweenTwoSlowCallsLeavesFirst) {
  handshake();
  in_.push_burst({call(100, "slow").dump(), call("f", "fast").dump(), call(101, "slow").dump()});
  EXPECT_EQ(out_.message(1)["id"], "f");
  EXPECT_TRUE(out_.all().size() == 2u);
  g_gates[1].open();
  EXPECT_EQ(out_.message(2)["id"], 101);
  g_gates[0].open();
  EXPECT_EQ(out_.message(3)["id"], 100);
  ASSERT_TRUE(finish().has_value());
}

TEST_F(ServeTest, CancelledRequestStopsAndIsNotAnswered) {
  handshake();
  in_.push(call("c", "slow"));
  g_entered.wait();
  in_.push(notification("notifications/cancelled", {{"requestId", "c"}, {"reason", "user"}}));
  ASSERT_TRUE(eventually([] { return g_stopped.load(); }));
  in_.push(request(3, "ping"));
  EXPECT_EQ(out_.message(1)["id"], 3);
  ASSERT_TRUE(finish().has_value());
  EXPECT_EQ(out_.finish().size(), 2u);
}

// The end of input stops the reading, not the work read: a call running and
// calls in the client's last write are answered before serving ends.
TEST_F(ServeTest, EndOfInputAnswersTheRequestsRead) {
  handshake();
  in_.push(call(1, "slow"));
  g_entered.wait();
  in_.push_burst({call(2, "fast").dump(), request(3, "ping").dump(), call(4, "short").dump()});
  in_.close();
  auto early = answers(1, 3);
  EXPECT_EQ(early["2"]["result"]["content"][0]["text"], "fast done");
  EXPECT_EQ(early["4"]["result"]["content"][0]["text"], "short done");
  EXPECT_EQ(early.count("3"), 1u);
  EXPECT_EQ(done_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  g_release.open();
  EXPECT_EQ(out_.message(4)["id"], 1);
  ASSERT_TRUE(done_.get().has_value());
  EXPECT_FALSE(g_stopped);
  EXPECT_EQ(out_.finish().size(), 5u);
}

// `echo '<requests>' | velmora-daemon --mcp`: everything in one write and
// the end of input right behind it.
TEST(ServeOverPipes, ACallInTheLastWriteBeforeTheEndIsAnswered) {
  std::signal(SIGPIPE, SIG_IGN);
  auto server = make_mcp_server({.router = router_with_slow_tool()});
  testing::ChannelSource in;
  testing::ChannelSink out;
  in.push_burst({request(0, "initialize", initialize_params()).dump(), notification("notifications/initialized").dump(),
                 call(1, "fast").dump(), request(2, "tools/call", {{"name", "velmora_rust_stats"}}).dump()});
  in.close();
  ASSERT_TRUE(serve(server, in.fd(), out.fd()).has_value());
  const auto lines = out.finish();
  ASSERT_EQ(lines.size(), 3u);
  std::set<json> ids;
  for (std::size_t i = 1; i < lines.size(); ++i) ids.insert(json::parse(lines[i])["id"]);
  EXPECT_EQ(ids, (std::set<json>{1, 2}));
}

// A handler that throws, called directly or as a task: the request is
// answered -32603 and the failure logged with its id; serving goes on.
TEST_F(ServeTest, AThrowingHandlerIsAnsweredAndLogged) {
  handshake();
  in_.push(call(5, "throws"));
  EXPECT_EQ(out_.message(1),
            json::parse(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"internal error: boom"}})"));
  in_.push(request("t", "tools/call", {{"name", "throws"}, {"task", json::object()}}));
  EXPECT_EQ(out_.message(2)["result"]["task"]["status"], "working");
  in_.push(request("r", "tasks/result", {{"taskId", "t"}}));
  EXPECT_EQ(out_.message(3), json::parse(R"({"jsonrpc":"2.0","id":"r","error":{"code":-32603,)"
                                         R"("message":"task execution error: Task error: boom"}})"));
  in_.push(request("p", "ping"));
  EXPECT_EQ(out_.message(4)["id"], "p");
  ASSERT_TRUE(finish().has_value());
  auto logged = [&](std::string_view message, std::string_view field, std::string_view value) {
    for (const auto& e : capture_->matching(log::Level::Error, message))
      if (e.field(field) == value) return true;
    return false;
  };
  EXPECT_TRUE(logged("handling a request failed", "id", "5"));
  EXPECT_TRUE(logged("a task's work failed", "task_id", "t"));
}

// One reading of every line: a line the full reading refuses is a parse
// error with id null whatever its method, and does nothing it seems to ask:
// no task cancelled or made, no call withdrawn or run, no wait begun.
TEST_F(ServeTest, ALineTheFullReadingRefusesIsAParseErrorWhateverItsMethod) {
  using testing::repeats_under_a_long_name;
  handshake();
  in_.push(request("t", "tools/call", {{"name", "slow"}, {"task", json::object()}}));
  EXPECT_EQ(out_.message(1)["result"]["task"]["status"], "working");
  g_entered.wait();
  in_.push(call(100, "slow"));
  ASSERT_TRUE(eventually([] { return g_running == 2; }));
  const std::vector<std::string> refused = {
      repeats_under_a_long_name("ping", 200, 15),
      repeats_under_a_long_name("tasks/cancel", 200, 15, "2", R"("taskId":"t",)"),
      repeats_under_a_long_name("notifications/cancelled", 200, 15, "", R"("requestId":100,)"),
      repeats_under_a_long_name("tools/call", 200, 15, R"("t2")", R"("name":"fast","task":{},)"),
      repeats_under_a_long_name("tools/call", 200, 15, "3", R"("name":"fast",)"),
      repeats_under_a_long_name("tasks/result", 200, 15, "4", R"("taskId":"t",)"),
      repeats_under_a_long_name("tools/list", 200, 15, "5"),
  };
  in_.push_burst(refused);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out_.message(2 + i), json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
                                               R"("message":"Parse error: too many repeated member names"}})"));
  }
  const std::size_t next = 2 + refused.size();
  in_.push(request("g", "tasks/get", {{"taskId", "t"}}));
  EXPECT_EQ(out_.message(next)["result"]["status"], "working");
  in_.push(request("g2", "tasks/get", {{"taskId", "t2"}}));
  EXPECT_EQ(out_.message(next + 1)["error"]["code"], -32002);
  EXPECT_FALSE(g_stopped);
  open_gates();
  EXPECT_EQ(out_.message(next + 2)["id"], 100);
  ASSERT_TRUE(finish().has_value());
  EXPECT_EQ(out_.finish().size(), next + 3);
}

// A repeated member keeps its last value, and only the value kept is
// looked at: a field given twice in the arguments kept is refused by the
// decoder, one given twice in a `params` or `arguments` that a later one
// replaced is not there at all.
TEST_F(ServeTest, RepeatedMembersKeepTheLastValue) {
  const std::string head = R"({"jsonrpc":"2.0","id":4,"method":"tools/call",)";
  const std::string stats = R"("name":"velmora_rust_stats")";
  const json duplicate = json::parse(
      R"({"code":-32602,"message":"failed to deserialize parameters: duplicate field `workspace_root`"})");
  const json missing = json::parse(
      R"({"code":-32602,"message":"failed to deserialize parameters: missing field `workspace_root`"})");
  struct Row {
    const char* name;
    std::string line;
    json error;
  };
  const Row rows[] = {
      {"twice in the arguments kept",
       head + R"("params":{)" + stats + R"(,"arguments":{"workspace_root":"/a","workspace_root":"/b"}}})", duplicate},
      {"twice in a params replaced by one without arguments",
       head + R"("params":{)" + stats + R"(,"arguments":{"workspace_root":"/a","workspace_root":"/b"}},"params":{)" +
           stats + "}}",
       missing},
      {"twice in arguments replaced by empty ones",
       head + R"("params":{)" + stats + R"(,"arguments":{"workspace_root":"/a","workspace_root":"/b"},"arguments":{}}})",
       missing},
      {"the name replaced: the last one is called",
       head + R"("params":{"name":"nothing",)" + stats + "}}", missing},
  };
  handshake();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    in_.push(rows[i].line);
    EXPECT_EQ(out_.message(1 + i)["error"], rows[i].error);
  }
}

// Two request threads, both held by slow calls with a third queued behind
// them, and twenty tasks/result waits on a held task.
class ServeUnderLoad : public ServeTest {
 protected:
  ServeUnderLoad() { limits_.tool_threads = 2; }
};

TEST_F(ServeUnderLoad, ControlMessagesAreAnsweredWhileEveryThreadIsBusy) {
  handshake();
  in_.push(request("t", "tools/call", {{"name", "slow"}, {"task", json::object()}}));
  EXPECT_EQ(out_.message(1)["result"]["task"]["status"], "working");
  for (int id : {11, 12, 13}) in_.push(call(id, "slow"));
  for (int i = 0; i < 20; ++i) in_.push(request("r" + std::to_string(i), "tasks/result", {{"taskId", "t"}}));
  in_.push(request("p", "ping"));
  in_.push(request("l", "tools/list"));
  in_.push(request("g", "tasks/get", {{"taskId", "t"}}));
  in_.push(request("k", "tasks/list"));
  EXPECT_EQ(out_.message(2), json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_EQ(out_.message(3)["result"]["tools"].size(), kTools);
  EXPECT_EQ(out_.message(4)["result"]["status"], "working");
  EXPECT_EQ(out_.message(5)["result"]["tasks"][0]["taskId"], "t");

  // Cancelling ends the waits: the first gets the cancelled outcome, the
  // others find it taken.
  in_.push(request("c", "tasks/cancel", {{"taskId", "t"}}));
  auto ended = answers(6, 21);
  EXPECT_EQ(ended["c"]["result"]["status"], "cancelled");
  std::size_t cancelled = 0, gone = 0;
  for (int i = 0; i < 20; ++i) {
    const json& e = ended["r" + std::to_string(i)]["error"];
    if (e["message"] == "task execution error: Task error: Operation cancelled") ++cancelled;
    if (e["message"] == "task not found: t") ++gone;
  }
  EXPECT_EQ(cancelled, 1u);
  EXPECT_EQ(gone, 19u);

  g_release.open();
  auto calls = answers(27, 3);
  for (const char* id : {"11", "12", "13"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(calls[id]["result"]["content"][0]["text"], "slow done");
  }
  ASSERT_TRUE(finish().has_value());
  EXPECT_EQ(out_.finish().size(), 30u);
}

// With both request threads busy, later calls wait in order and the reading
// goes on.
TEST_F(ServeUnderLoad, CallsBeyondTheBoundWaitWhileReadingGoesOn) {
  handshake();
  for (int id = 1; id <= 4; ++id) in_.push(call(id, "slow"));
  in_.push(request("p", "ping"));
  EXPECT_EQ(out_.message(1)["id"], "p");
  ASSERT_TRUE(eventually([] { return g_running == 2; }));
  in_.push_burst({notification("notifications/cancelled", {{"requestId", 3}}).dump()});
  in_.push(request("q", "ping"));
  EXPECT_EQ(out_.message(2)["id"], "q");
  g_release.open();
  auto calls = answers(3, 3);
  for (const char* id : {"1", "2", "4"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(calls[id]["result"]["content"][0]["text"], "slow done");
  }
  EXPECT_EQ(g_most, 2);
  ASSERT_TRUE(finish().has_value());
  EXPECT_EQ(out_.finish().size(), 6u);  // nothing for the call cancelled while it waited
}

TEST_F(ServeUnderLoad, CancelledResultWaitLeavesTheResultForTheNext) {
  handshake();
  in_.push(request("t", "tools/call", {{"name", "slow"}, {"task", json::object()}}));
  EXPECT_EQ(out_.message(1)["result"]["task"]["taskId"], "t");
  in_.push(request("r1", "tasks/result", {{"taskId", "t"}}));
  in_.push(notification("notifications/cancelled", {{"requestId", "r1"}}));
  in_.push(request("p", "ping"));
  EXPECT_EQ(out_.message(2)["id"], "p");
  g_release.open();
  in_.push(request("r2", "tasks/result", {{"taskId", "t"}}));
  const json r2 = out_.message(3);
  EXPECT_EQ(r2["id"], "r2");
  EXPECT_EQ(r2["result"]["content"][0]["text"], "slow done");
  ASSERT_TRUE(finish().has_value());
  EXPECT_EQ(out_.finish().size(), 4u);
}

// Lines the quick look does not take (an integer past 64 bits, text that is
// not JSON): a short one is read in full on the loop, in its place among the
// others; a long one on a reader thread, answered as the loop would answer
// it once read. A ping behind it never waits for that reading.
TEST_F(ServeTest, LinesTheQuickLookDoesNotTakeAreReadInFull) {
  const std::string pad(200000, 'x');
  const std::string big_int = "18446744073709551616";
  auto line = [&](const std::string& id, const std::string& rest, bool long_line) {
    return R"({"jsonrpc":"2.0","id":)" + id + rest + R"(,"n":)" + big_int +
           (long_line ? R"(,"pad":")" + pad + "\"" : "") + "}";
  };
  struct Row {
    const char* name;
    bool long_line;
    std::string text;
    json want;  // the answer, id included
  };
  const Row rows[] = {
      {"a short tools/call", false, line(R"("s1")", R"(,"method":"tools/call","params":{"name":"fast"})", false),
       json::parse(R"({"jsonrpc":"2.0","id":"s1","result":{"content":[{"type":"text","text":"fast done"}],"isError":false}})")},
      {"a long tools/call", true, line(R"("l1")", R"(,"method":"tools/call","params":{"name":"fast","arguments":{}})", true),
       json::parse(R"({"jsonrpc":"2.0","id":"l1","result":{"content":[{"type":"text","text":"fast done"}],"isError":false}})")},
      {"a long ping", true, line(R"("l2")", R"(,"method":"ping","params":{})", true),
       json::parse(R"({"jsonrpc":"2.0","id":"l2","result":{}})")},
      {"a long tasks/get", true, line(R"("l3")", R"(,"method":"tasks/get","params":{"taskId":"none"})", true),
       json::parse(R"({"jsonrpc":"2.0","id":"l3","error":{"code":-32002,"message":"task not found: none"}})")},
      {"a long line that is not JSON", true, "{" + pad, nullptr},
  };
  handshake();
  std::size_t next = 1;
  std::uint64_t elsewhere = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    in_.push_burst({row.text, request("p", "ping").dump()});
    auto two = answers(next, 2);
    next += 2;
    EXPECT_EQ(two.count("p"), 1u);
    if (row.want.is_null()) {
      const json& error = two["null"];
      EXPECT_EQ(error["error"]["code"], -32700) << error;
      EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with("Parse error: ")) << error;
    } else {
      const std::string id = row.want["id"].get<std::string>();
      EXPECT_EQ(two[id], row.want);
    }
    elsewhere += row.long_line;
    EXPECT_EQ(probe_.read_elsewhere, elsewhere);
  }
  // A long task-mode call makes its task when it is read.
  in_.push(line(R"("t")", R"(,"method":"tools/call","params":{"name":"fast","task":{}})", true));
  EXPECT_EQ(out_.message(next++)["result"]["task"]["taskId"], "t");
  in_.push(request("r", "tasks/result", {{"taskId", "t"}}));
  EXPECT_EQ(out_.message(next++)["result"]["content"][0]["text"], "fast done");
  // A long call cancelled while it is read, or once it runs, is not answered.
  in_.push_burst({line("100", R"(,"method":"tools/call","params":{"name":"slow"})", true),
                  notification("notifications/cancelled", {{"requestId", 100}}).dump()});
  in_.push(request("q", "ping"));
  EXPECT_EQ(out_.message(next++)["id"], "q");
  ASSERT_TRUE(finish().has_value());
  open_gates();
  EXPECT_EQ(out_.finish().size(), next);
}

// A tasks/result withdrawn once its task has ended, whether or not the loop
// had seen the task end: it is not answered and takes nothing, so the next
// tasks/result gets the outcome. The three lines come in one write.
TEST_F(ServeTest, AWithdrawnResultWaitLeavesTheOutcomeForTheNext) {
  struct Row {
    const char* name;
    const char* task;
    std::vector<std::string> lines;  // of the task's: the wait r1, its withdrawal and the cancel
  };
  auto wait = [](const char* id, const char* task) { return request(id, "tasks/result", {{"taskId", task}}).dump(); };
  auto withdraw = [](const char* id) { return notification("notifications/cancelled", {{"requestId", id}}).dump(); };
  auto cancel = [](const char* id, const char* task) { return request(id, "tasks/cancel", {{"taskId", task}}).dump(); };
  const Row rows[] = {
      {"cancelled, then the wait withdrawn", "t1", {wait("r1", "t1"), cancel("c1", "t1"), withdraw("r1")}},
      {"the wait withdrawn, then cancelled", "t2", {wait("r2", "t2"), withdraw("r2"), cancel("c2", "t2")}},
  };
  handshake();
  std::size_t next = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_entered.reset();
    in_.push(request(row.task, "tools/call", {{"name", "slow"}, {"task", json::object()}}));
    EXPECT_EQ(out_.message(next++)["result"]["task"]["status"], "working");
    g_entered.wait();
    in_.push_burst(row.lines);
    const json cancelled = out_.message(next++);
    EXPECT_EQ(cancelled["result"]["status"], "cancelled") << cancelled;
    in_.push(request("again", "tasks/result", {{"taskId", row.task}}));
    EXPECT_EQ(out_.message(next++), json::parse(R"({"jsonrpc":"2.0","id":"again","error":{"code":-32603,)"
                                                R"("message":"task execution error: Task error: Operation cancelled"}})"));
  }
  ASSERT_TRUE(finish().has_value());
  EXPECT_EQ(out_.finish().size(), next);  // nothing for the withdrawn waits
}

// Many tasks ending by themselves while their waits are withdrawn: every
// outcome is answered exactly once, to the withdrawn wait (answered before
// its withdrawal was read) or to the tasks/result that follows.
TEST_F(ServeTest, EveryTaskOutcomeIsAnsweredExactlyOnce) {
  constexpr int kTasks = 500;
  handshake();
  std::vector<std::string> burst;
  for (int i = 0; i < kTasks; ++i) {
    const std::string t = "t" + std::to_string(i);
    burst.push_back(request(t, "tools/call", {{"name", "fast"}, {"task", json::object()}}).dump());
    burst.push_back(request("w" + std::to_string(i), "tasks/result", {{"taskId", t}}).dump());
    // Some withdrawals follow at once, the others after a few more lines.
    if (i % 2 == 0) burst.push_back(notification("notifications/cancelled", {{"requestId", "w" + std::to_string(i)}}).dump());
    if (i % 2 == 1 && i > 2) {
      burst.push_back(notification("notifications/cancelled", {{"requestId", "w" + std::to_string(i - 2)}}).dump());
    }
  }
  burst.push_back(notification("notifications/cancelled", {{"requestId", "w" + std::to_string(kTasks - 1)}}).dump());
  in_.push_burst(burst);
  // Once every task has been created, each gets one more tasks/result.
  auto ids_seen = [&] {
    std::set<std::string> ids;
    for (const auto& line : out_.all()) {
      const json m = json::parse(line);
      if (m["id"].is_string()) ids.insert(m["id"].get<std::string>());
    }
    return ids;
  };
  ASSERT_TRUE(eventually([&] {
    const auto ids = ids_seen();
    return ids.contains("t" + std::to_string(kTasks - 1));
  }));
  std::vector<std::string> again;
  for (int i = 0; i < kTasks; ++i) {
    again.push_back(request("a" + std::to_string(i), "tasks/result", {{"taskId", "t" + std::to_string(i)}}).dump());
  }
  in_.push_burst(again);
  ASSERT_TRUE(eventually([&] {
    const auto ids = ids_seen();
    for (int i = 0; i < kTasks; ++i)
      if (!ids.contains("a" + std::to_string(i))) return false;
    return true;
  }));
  ASSERT_TRUE(finish().has_value());
  std::map<std::string, int> outcomes;  // by task: answers that carried its result
  std::map<std::string, int> answers;   // by request id
  for (const auto& line : out_.finish()) {
    const json m = json::parse(line);
    if (!m["id"].is_string()) continue;
    const std::string id = m["id"].get<std::string>();
    ++answers[id];
    if (m.contains("result") && m["result"].contains("content")) {
      EXPECT_EQ(m["result"]["content"][0]["text"], "fast done");
      ++outcomes["t" + id.substr(1)];
    } else if (id[0] == 'a' || id[0] == 'w') {
      EXPECT_EQ(m["error"]["message"], "task not found: t" + id.substr(1)) << line;
    }
  }
  for (int i = 0; i < kTasks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes["t" + std::to_string(i)], 1);
    EXPECT_EQ(answers["a" + std::to_string(i)], 1);
    EXPECT_LE(answers["w" + std::to_string(i)], 1);
  }
}

// A ping behind calls that every thread is busy with, or that wait for a
// thread: the loop answers it while every call is held, and every call is
// answered once let go. The calls hold until the ping is answered, so where
// the ping lands is the loop's doing, not the scheduler's.
TEST(ServeOverPipes, APingBehindHeldCallsIsAnsweredBeforeAnyOfThem) {
  std::signal(SIGPIPE, SIG_IGN);
  struct Row {
    const char* name;
    std::size_t threads;
    int calls;
    bool same_write;  // the ping in the calls' write, or written once they are all read
  } rows[] = {
      {"64 calls on 64 threads, the ping in their write", 64, 64, true},
      {"2,000 calls on 64 threads, the ping once they are read", 64, 2000, false},
      {"2,000 calls on one thread, the ping once they are read", 1, 2000, false},
  };
  auto server = make_mcp_server({.router = router_with_slow_tool()});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_tools();
    ServeLimits limits;
    limits.tool_threads = row.threads;
    Session s(server, limits);
    ASSERT_TRUE(s.initialized);
    auto& in = s.in;
    auto& out = s.out;
    auto& probe = s.probe;
    std::vector<std::string> calls;
    for (int id = 1; id <= row.calls; ++id) calls.push_back(call(id, "slow").dump());
    if (row.same_write) calls.push_back(request("p", "ping").dump());
    in.push_burst(calls);
    if (!row.same_write) {
      const auto lines = static_cast<std::uint64_t>(2 + row.calls);
      ASSERT_TRUE(eventually([&] { return probe.lines >= lines; }));
      ASSERT_TRUE(eventually([&] { return g_running == static_cast<int>(row.threads); }));
      in.push(request("p", "ping"));
    }
    EXPECT_EQ(out.message(1)["id"], "p");
    EXPECT_EQ(probe.reading_stops, 0u);
    ASSERT_TRUE(eventually([&] { return g_running == static_cast<int>(row.threads); }));
    open_gates();
    const std::size_t all = static_cast<std::size_t>(row.calls) + 2;
    std::set<json> ids;
    for (const auto& id : out.ids(all)) ids.insert(id);
    EXPECT_EQ(ids.size(), all);
    EXPECT_EQ(g_most, static_cast<int>(row.threads));
    ASSERT_TRUE(s.finish().has_value());
  }
}

// Control answers of a burst come back in the order of their requests.
TEST_F(ServeTest, AnswersOfABurstLeaveInOrder) {
  handshake();
  std::vector<std::string> burst;
  std::vector<json> want = {0};
  for (int i = 1; i <= 40; ++i) {
    burst.push_back(request(i, i % 2 ? "ping" : "tasks/list").dump());
    want.push_back(i);
  }
  burst.push_back("not json");
  want.push_back(nullptr);
  burst.push_back(request("l", "tools/list").dump());
  want.push_back("l");
  in_.push_burst(burst);
  EXPECT_EQ(out_.ids(want.size()), want);
  ASSERT_TRUE(finish().has_value());
}

// A client that writes everything before it reads anything, one request a
// write, some of them slow calls: while less than the bound waits to be
// written the server reads on, so the client's writes all finish although
// it reads nothing.
TEST_F(ServeTest, AClientThatWritesBeforeItReadsIsNeverStalled) {
  handshake();
  ASSERT_EQ(out_.wait_for(1).size(), 1u);
  out_.hold();
  constexpr int kRequests = 6000;  // about 2.5 MB of answers
  int slow = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (i == kRequests / 2) {
      // A second burst once the server has read the first.
      ASSERT_TRUE(eventually([&] { return probe_.lines >= static_cast<std::uint64_t>(2 + i); }));
    }
    const bool is_slow = i < kRequests / 2 && i % 100 == 50;
    slow += is_slow;
    in_.push(is_slow ? call(i + 1, "slow") : request(i + 1, i % 30 == 7 ? "tools/list" : "ping"));
  }
  EXPECT_TRUE(in_.wait_written());
  EXPECT_TRUE(eventually([&] { return probe_.lines == static_cast<std::uint64_t>(2 + kRequests); }));
  EXPECT_EQ(probe_.reading_stops, 0u);
  out_.release();
  EXPECT_EQ(out_.wait_for(kRequests + 1 - static_cast<std::size_t>(slow)).size(),
            kRequests + 1 - static_cast<std::size_t>(slow));
  g_release.open();
  std::set<json> ids;
  for (const auto& id : out_.ids(kRequests + 1)) ids.insert(id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests + 1));
  ASSERT_TRUE(finish().has_value());
}

// A client that stops reading: once more than the bound waits to be
// written the server stops reading, and everything answered still leaves,
// in order, once the client reads again.
TEST_F(ServeTest, FullOutputStopsTheReadingAndDropsNothing) {
  limits_.output_bytes = 1;
  handshake();
  ASSERT_EQ(out_.wait_for(1).size(), 1u);
  out_.hold();
  in_.push(request("l", "tools/list"));  // more than the client's pipe holds
  // Read, and answered past the bound: nothing more is read from here on.
  ASSERT_TRUE(eventually([&] { return probe_.lines >= 3 && probe_.reading_stopped; }));
  in_.push(call("q", "velmora_rust_stats"));
  std::vector<std::string> pings;
  for (int i = 0; i < 20; ++i) pings.push_back(request(i, "ping").dump());
  in_.push_burst(pings);
  ASSERT_TRUE(in_.wait_written());
  EXPECT_GT(in_.unread(), 0u);
  EXPECT_TRUE(probe_.reading_stopped);
  out_.release();
  EXPECT_EQ(out_.message(1)["id"], "l");
  std::set<json> rest;
  for (std::size_t i = 2; i < 23; ++i) rest.insert(out_.message(i)["id"]);
  EXPECT_EQ(rest.size(), 21u);
  ASSERT_TRUE(finish().has_value());
  EXPECT_EQ(out_.finish().size(), 23u);
}

// Descriptors the client made non-blocking: a read or a write that would
// wait is waited for, never taken for an error; large answers to a client
// that reads slowly all arrive. The flags are left as they were found.
TEST_F(ServeTest, NonBlockingDescriptorsAreServedWhole) {
  for (int fd : {in_.fd(), out_.fd()}) ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  handshake();
  ASSERT_EQ(out_.wait_for(1).size(), 1u);
  out_.hold();
  for (int i = 0; i < 100; ++i) in_.push(request(i, "tools/list"));
  ASSERT_TRUE(in_.wait_written());
  out_.release();
  const auto ids = out_.ids(101);
  ASSERT_EQ(ids.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i) + 1], i);
  ASSERT_TRUE(finish().has_value());
  for (int fd : {in_.fd(), out_.fd()}) EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(ServeTest, BlockingDescriptorsAreGivenBackBlocking) {
  handshake();
  in_.push(request(1, "ping"));
  EXPECT_EQ(out_.message(1)["id"], 1);
  ASSERT_TRUE(finish().has_value());
  for (int fd : {in_.fd(), out_.fd()}) EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

// A signal ends serving at once: the call in flight is stopped and not
// answered, and serving ends well.
TEST_F(ServeTest, ASignalEndsServingAndAbandonsTheCallsInFlight) {
  signals::install();  // as the daemon's host does, once
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    reset_gates();
    g_stopped = false;
    testing::ChannelSource in;
    testing::ChannelSink out;
    ServeLimits limits;
    limits.end_on_signals = true;
    auto done = std::async(std::launch::async, [&] { return serve(server_, in.fd(), out.fd(), limits); });
    in.push_burst({request(0, "initialize", initialize_params()).dump(), notification("notifications/initialized").dump(),
                   call(1, "slow").dump()});
    g_entered.wait();
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(done.get().has_value());
    EXPECT_TRUE(eventually([] { return g_stopped.load(); }));
    EXPECT_EQ(out.finish().size(), 1u);  // the initialize answer
    EXPECT_TRUE(capture_->saw(log::Level::Info, "ending on a signal"));
    // The process's stop is requested, for what runs after serving.
    EXPECT_TRUE(signals::requested());
  }
}

// A signal while an answer is part-written in a pipe the client is not
// reading: the line is finished for a client that reads on, nothing after it
// is sent, and a client that never reads again does not hold serving up.
// One signal a test: a second of its kind ends the process.
void signal_while_a_line_is_part_written(const std::shared_ptr<const McpServer>& server, int sig, bool reads_on) {
  signals::install();  // as the daemon's host does, once
  test_support::ScopedLogCapture capture;
  testing::ChannelSource in;
  testing::ChannelSink out;
  ServeLimits limits;
  limits.end_on_signals = true;
  auto done = std::async(std::launch::async, [&] { return serve(server, in.fd(), out.fd(), limits); });
  in.push_burst({request(0, "initialize", initialize_params()).dump(), notification("notifications/initialized").dump()});
  ASSERT_EQ(out.wait_for(1).size(), 1u);
  out.hold();
  std::vector<std::string> lists;
  for (int i = 1; i <= 600; ++i) lists.push_back(request(i, "tools/list").dump());
  in.push_burst(lists);
  // The pipe is full, with the first answer (far longer than the pipe) in it.
  ASSERT_TRUE(eventually([&] { return out.in_pipe() >= 4096; }));
  ASSERT_EQ(::kill(::getpid(), sig), 0);
  ASSERT_TRUE(eventually([&] { return capture->saw(log::Level::Debug, "serving ends on a signal"); }));
  if (reads_on) out.release();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(done.get().has_value());
  if (!reads_on) return;
  const auto lines = out.finish();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LT(lines.size(), 601u);  // the answers not begun are dropped
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(json::parse(lines[i], nullptr, false).is_discarded()) << lines[i].size() << " bytes";
  }
}

TEST_F(ServeTest, ASignalEndsTheOutputOnAWholeLine) { signal_while_a_line_is_part_written(server_, SIGTERM, true); }

TEST_F(ServeTest, ASignalEndsServingThoughTheClientNeverReadsAgain) {
  signal_while_a_line_is_part_written(server_, SIGINT, false);
}

// Calls that hold the bound on requests held: the reading goes on into the
// reserve, whose pings are answered and whose calls are held (not started)
// while the calls before them hold their room; once the reserve is spent too
// the reading stops, and it reads on by itself as calls end. Nothing is
// dropped.
TEST_F(ServeTest, RequestsPastTheBoundLeaveTheReserveToControlMessages) {
  struct Row {
    const char* name;
    std::size_t reserve;
    bool pings_answered;  // the pings written while the calls are held
  } rows[] = {
      {"a reserve of 1 MiB: the pings behind the calls are answered", std::size_t{1} << 20, true},
      {"a reserve of 2 KiB, spent by the calls in it: the reading stops", 2048, false},
  };
  constexpr int kCalls = 12;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_tools();
    ServeLimits limits;
    limits.tool_threads = 2;
    limits.held_bytes = 400;  // less than one call's line and record
    limits.reserve_bytes = row.reserve;
    Session s(server_, limits);
    ASSERT_TRUE(s.initialized);
    std::vector<std::string> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(call("c" + std::to_string(i), "slow").dump());
    calls.push_back(request("p", "ping").dump());
    s.in.push_burst(calls);
    // The ping read with the calls is answered; the first call runs, and the
    // others wait: the one running holds all the room there is.
    EXPECT_EQ(s.out.message(1)["id"], "p");
    ASSERT_TRUE(eventually([] { return g_running == 1; }));
    EXPECT_GE(s.probe.reserve_lines, static_cast<std::uint64_t>(kCalls));
    std::vector<std::string> pings;
    for (int i = 0; i < 20; ++i) pings.push_back(request("q" + std::to_string(i), "ping").dump());
    s.in.push_burst(pings);
    ASSERT_TRUE(s.in.wait_written());
    if (row.pings_answered) {
      EXPECT_EQ(s.out.wait_for(22).size(), 22u);
      EXPECT_FALSE(s.probe.reading_stopped);
    } else {
      ASSERT_TRUE(eventually([&] { return s.probe.reading_stopped.load(); }));
      EXPECT_GT(s.in.unread(), 0u);
      EXPECT_EQ(s.out.all().size(), 2u);
    }
    EXPECT_EQ(g_running, 1);
    g_release.open();
    const std::size_t all = kCalls + 22;
    std::set<json> ids;
    for (const auto& id : s.out.ids(all)) ids.insert(id);
    EXPECT_EQ(ids.size(), all);
    EXPECT_EQ(g_most, 1);
    ASSERT_TRUE(s.finish().has_value());
  }
}

// A ping or a cancel behind a call whose line and value alone pass the bound
// (a claim of tens of megabytes; here 200 KB against a bound of 64 KiB): the
// call runs, since none other does, and what follows it is read into the
// reserve: the ping is answered and the cancel stops the call, which is then
// not answered.
TEST_F(ServeTest, APingAndACancelBehindACallPastTheBoundAreActedOnAtOnce) {
  limits_.held_bytes = std::size_t{64} << 10;
  handshake();
  in_.push(request(100, "tools/call", {{"name", "slow"}, {"arguments", {{"pad", std::string(200000, 'x')}}}}));
  g_entered.wait();
  in_.push(request("p", "ping"));
  EXPECT_EQ(out_.message(1)["id"], "p");
  EXPECT_GE(probe_.reserve_lines, 1u);
  in_.push(notification("notifications/cancelled", {{"requestId", 100}}));
  ASSERT_TRUE(eventually([] { return g_stopped.load(); }));
  in_.push(request("q", "ping"));
  EXPECT_EQ(out_.message(2)["id"], "q");
  ASSERT_TRUE(finish().has_value());
  EXPECT_EQ(out_.finish().size(), 3u);
}

// A call starts once the calls running, with it, hold no more than the
// bound: of calls whose values take most of it, one runs at a time though
// more threads are free, and a ping among them is answered while they wait.
TEST_F(ServeTest, ACallStartsOnlyWithRoomForItsValue) {
  limits_.held_bytes = std::size_t{1} << 20;
  limits_.tool_threads = 4;
  handshake();
  const std::string pad(200000, 'x');  // its line and value: some 800 KB
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    lines.push_back(request(100 + i, "tools/call", {{"name", "slow"}, {"arguments", {{"pad", pad}}}}).dump());
  }
  lines.push_back(request("p", "ping").dump());
  in_.push_burst(lines);
  EXPECT_EQ(out_.message(1)["id"], "p");
  ASSERT_TRUE(eventually([] { return g_running == 1; }));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    g_gates[static_cast<std::size_t>(i)].open();
    EXPECT_EQ(out_.message(2 + static_cast<std::size_t>(i))["id"], 100 + i);
  }
  EXPECT_EQ(g_most, 1);
  ASSERT_TRUE(finish().has_value());
}

// Calls waiting for a thread count what they hold, their lines and records,
// not their number: 6,000 of them held behind two threads are all read, and
// a ping in their write is answered while every one waits.
TEST_F(ServeTest, ManyShortCallsWaitingDoNotStopTheReading) {
  constexpr int kCalls = 6000;
  limits_.tool_threads = 2;
  handshake();
  std::vector<std::string> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(call("c" + std::to_string(i), "slow").dump());
  calls.push_back(request("p", "ping").dump());
  in_.push_burst(calls);
  EXPECT_EQ(out_.message(1)["id"], "p");
  EXPECT_EQ(probe_.reading_stops, 0u);
  EXPECT_EQ(probe_.reserve_lines, 0u);
  g_release.open();
  EXPECT_EQ(out_.wait_for(kCalls + 2).size(), static_cast<std::size_t>(kCalls + 2));
  EXPECT_EQ(g_most, 2);
  ASSERT_TRUE(finish().has_value());
}

// A task-mode call is answered at once, but its request stays while its
// work holds it: past the bound of request bytes the reading stops, and reads
// on once the work lets go of them.
TEST_F(ServeTest, TaskModeCallsCountAgainstTheBoundOfRequestBytes) {
  limits_.held_bytes = std::size_t{64} << 10;
  limits_.reserve_bytes = 0;
  handshake();
  const std::string pad(16 << 10, 'x');
  std::vector<std::string> lines;
  for (int i = 0; i < 8; ++i) {
    lines.push_back(request("t" + std::to_string(i), "tools/call",
                            {{"name", "slow"}, {"task", json::object()}, {"_meta", {{"pad", pad}}}})
                        .dump());
  }
  for (int i = 0; i < 20; ++i) lines.push_back(request("q" + std::to_string(i), "ping").dump());
  in_.push_burst(lines);
  // The calls read so far run, held; the rest of the write waits unread.
  ASSERT_TRUE(eventually([&] { return probe_.reading_stopped.load(); }));
  ASSERT_TRUE(eventually([&] {
    const std::size_t n = out_.all().size() - 1;
    return n >= 1 && g_running == static_cast<int>(n);
  }));
  const std::size_t answered = out_.all().size() - 1;
  EXPECT_LT(answered, 8u);
  EXPECT_GT(in_.unread(), 0u);
  EXPECT_TRUE(probe_.reading_stopped);
  EXPECT_EQ(out_.all().size(), answered + 1);
  g_release.open();
  EXPECT_EQ(out_.wait_for(29).size(), 29u);
  ASSERT_TRUE(finish().has_value());
}

// A client that is gone (its input ended and its end of the output closed)
// is not waited for: the calls in flight are abandoned, their stop tokens
// requested, tasks included, and serving ends well. Whether the output
// closes before the input ends or after.
TEST(ServeOverPipes, AClientThatIsGoneIsNotWaitedFor) {
  std::signal(SIGPIPE, SIG_IGN);
  enum class First { Output, Input };
  for (First first : {First::Output, First::Input}) {
    SCOPED_TRACE(first == First::Output ? "the output closes first" : "the input ends first");
    reset_tools();
    test_support::ScopedLogCapture capture;
    auto server = make_mcp_server({.router = router_with_slow_tool()});
    testing::ChannelSource in;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ServeProbe probe;
    auto done = std::async(std::launch::async, [&] { return serve(server, in.fd(), out[1], {}, &probe); });
    in.push_burst({request(0, "initialize", initialize_params()).dump(), notification("notifications/initialized").dump(),
                   request("t", "tools/call", {{"name", "slow"}, {"task", json::object()}}).dump(), call(1, "slow").dump(),
                   request("r", "tasks/result", {{"taskId", "t"}}).dump()});
    ASSERT_TRUE(eventually([] { return g_running == 2; }));
    if (first == First::Output) {
      ::close(out[0]);
      in.close();
    } else {
      in.close();
      ASSERT_TRUE(eventually([&] { return probe.input_ended.load(); }));
      EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      ::close(out[0]);
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    EXPECT_TRUE(eventually([] { return g_running == 0; }));
    EXPECT_TRUE(g_stopped);
    EXPECT_TRUE(capture->saw(log::Level::Info, "the client is gone; abandoning the requests in flight"));
    ::close(out[1]);
  }
}

// An answer leaves as soon as it is made: whether what follows it in the
// same write is the first part of a line the client finishes only once it
// has that answer, or nothing.
TEST(ServeOverPipes, AnAnswerNeverWaitsForTheNextLine) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string init = request(0, "initialize", initialize_params()).dump() + "\n" +
                           notification("notifications/initialized").dump() + "\n";
  const std::string large = R"({"jsonrpc":"2.0","id":"b","method":"ping","params":{"pad":")" +
                            std::string(100000, 'x') + R"("}})";
  const std::string ping_b = request("b", "ping").dump();
  struct Row {
    const char* name;
    std::string first;
    std::size_t sent;  // bytes of `large` in the first write; the rest follows the first answer
    json first_id;
  };
  const Row rows[] = {
      {"a ping, then a large line still in the pipe", request("a", "ping").dump(), large.size() - 10, "a"},
      {"tools/list, then a large line still in the pipe", request("a", "tools/list").dump(), large.size() - 10, "a"},
      {"a line that is not JSON, then a large line", "not json", large.size() - 10, nullptr},
      {"a ping, then the first bytes of the next", request("a", "ping").dump(), 20, "a"},
      {"a ping and nothing behind it", request("a", "ping").dump(), 0, "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ChannelSource in;
    testing::ChannelSink out;
    auto done = std::async(std::launch::async, [&] { return serve(make_mcp_server({}), in.fd(), out.fd()); });
    in.push_bytes(init + row.first + "\n" + large.substr(0, row.sent));
    const auto first = out.wait_for(2);
    EXPECT_EQ(first.size(), 2u) << "the answer waited for the next line";
    if (first.size() == 2) {
      EXPECT_EQ(json::parse(first[1])["id"], row.first_id);
    }
    in.push_bytes((row.sent == 0 ? ping_b : large.substr(row.sent)) + "\n");
    const auto all = out.wait_for(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(json::parse(all[2])["id"], "b");
    in.close();
    EXPECT_TRUE(done.get().has_value());
  }
}

// A file as the input (`velmora-daemon --mcp < requests.jsonl`) and as the
// output: neither can be polled, both are served; /dev/null is an empty input.
TEST(ServeOverFiles, ARegularFileAndDevNullAreServed) {
  std::signal(SIGPIPE, SIG_IGN);
  auto server = make_mcp_server({.router = router_with_slow_tool()});
  FILE* input = std::tmpfile();
  FILE* output = std::tmpfile();
  ASSERT_TRUE(input && output);
  std::string text = request(0, "initialize", initialize_params()).dump() + "\r\n" +
                     notification("notifications/initialized").dump() + "\n";
  for (int i = 1; i <= 300; ++i) text += (i % 3 ? request(i, "ping") : call(i, "fast")).dump() + "\n";
  text += request(301, "ping").dump();  // the last line without its newline
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), input), text.size());
  std::fflush(input);
  std::rewind(input);
  ASSERT_TRUE(serve(server, ::fileno(input), ::fileno(output)).has_value());
  std::rewind(output);
  std::set<json> ids;
  char buf[65536];
  std::string written;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, output)) > 0;) written.append(buf, n);
  LineBuffer lines;
  lines.append(written.data(), written.size());
  lines.end();
  while (auto line = lines.next()) ids.insert(json::parse(line->text)["id"]);
  EXPECT_EQ(ids.size(), 302u);
  std::fclose(input);
  std::fclose(output);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  auto r = serve(server, null_fd, null_fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "connection closed before the initialize request");
  ::close(null_fd);
}

TEST(LineBuffer, SplitsLinesAndKeepsALastLineWithoutNewline) {
  LineBuffer lines;
  for (const char* part : {"a\r", "\n\nb"}) lines.append(part, std::strlen(part));
  for (const char* want : {"a", ""}) {
    SCOPED_TRACE(want);
    auto line = lines.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, want);
  }
  EXPECT_FALSE(lines.next());  // "b" may go on
  EXPECT_FALSE(lines.done());
  lines.end();
  auto b = lines.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "b");
  EXPECT_FALSE(lines.next());
  EXPECT_TRUE(lines.done());
}

}  // namespace
}  // namespace velmora::daemon::mcp
