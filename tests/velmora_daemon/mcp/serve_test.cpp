// The connection: handshake, framing errors, concurrency and cancellation,
// through in-memory line channels (and once through real pipes).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <deque>
#include <future>
#include <map>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/serve.hpp"

namespace velmora::daemon::mcp {
namespace {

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

// Polls until `done` holds (a bound guards a hung server); asserts nothing on time.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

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
  return text_tool_result("slow done");
}

ToolRouter router_with_slow_tool() {
  ToolRouter router = tool_router();
  Route route;
  route.descriptor.name = "slow";
  route.descriptor.input_schema = cached_input_schema<EmptyArgs>();
  route.descriptor.task_support = TaskSupport::Optional;
  route.handler = &slow_tool;
  router.add_route(route);
  return router;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_gates();
    g_stopped = false;
    g_running = 0;
    g_most = 0;
    use_router(*server_, router_with_slow_tool());
    log::set_sink(capture_);
    done_ = std::async(std::launch::async, [this] { return serve(server_, in_, out_, limits_); });
  }
  void TearDown() override {
    open_gates();
    in_.close();
    if (done_.valid()) (void)done_.get();
    log::set_sink(nullptr);
  }
  // initialize, its answer, and the initialized notification.
  void handshake() {
    in_.push(request(0, "initialize", initialize_params()));
    ASSERT_EQ(out_.message(0)["id"], 0);
    in_.push(notification("notifications/initialized"));
  }
  std::expected<void, ServeError> finish() {
    in_.close();
    return done_.get();
  }

  ServeLimits limits_;
  std::shared_ptr<McpServer> server_ = make_mcp_server({}, {});
  std::shared_ptr<testing::CaptureSink> capture_ = std::make_shared<testing::CaptureSink>();
  testing::ChannelSource in_;
  testing::ChannelSink out_;
  std::future<std::expected<void, ServeError>> done_;
};

TEST_F(ServeTest, PingBeforeInitializeThenServes) {
  in_.push(request("p", "ping"));
  in_.push(request(1, "initialize", initialize_params("2024-11-05")));
  in_.push(notification("notifications/initialized"));
  in_.push(request(2, "tools/list"));
  EXPECT_EQ(out_.message(0), json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_EQ(out_.message(1)["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(out_.message(2)["result"]["tools"].size(), 30u);  // the catalogue and the slow tool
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
      {"request before initialized", {init, request(2, "tools/list").dump()}, 1,
       "expected the initialized notification, got request \"tools/list\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ChannelSource in;
    testing::ChannelSink out;
    for (const auto& l : row.lines) in.push(l);
    in.close();
    auto r = serve(make_mcp_server({}, {}), in, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, ServeError::Stage::Init);
    EXPECT_TRUE(r.error().message.starts_with(row.message)) << r.error().message;
    EXPECT_TRUE(r.error().to_string().starts_with("velmora-mcp serve init failed: "));
    EXPECT_EQ(out.all().size(), row.answers);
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
  EXPECT_EQ(out_.all().size(), 7u);
}

TEST_F(ServeTest, AnswersLeaveInCompletionOrder) {
  handshake();
  in_.push(request(1, "tools/call", {{"name", "slow"}}));
  g_entered.wait();
  in_.push(request(2, "ping"));
  EXPECT_EQ(out_.message(1)["id"], 2);
  g_release.open();
  const json slow = out_.message(2);
  EXPECT_EQ(slow["id"], 1);
  EXPECT_EQ(slow["result"]["content"][0]["text"], "slow done");
}

TEST_F(ServeTest, CancelledRequestStopsAndIsNotAnswered) {
  handshake();
  in_.push(request("c", "tools/call", {{"name", "slow"}}));
  g_entered.wait();
  in_.push(notification("notifications/cancelled", {{"requestId", "c"}, {"reason", "user"}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_stopped && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(g_stopped);
  in_.push(request(3, "ping"));
  EXPECT_EQ(out_.message(1)["id"], 3);
  ASSERT_TRUE(finish().has_value());
  EXPECT_EQ(out_.all().size(), 2u);
}

TEST_F(ServeTest, EndOfInputAbandonsRequestsInFlight) {
  handshake();
  in_.push(request(1, "tools/call", {{"name", "slow"}}));
  g_entered.wait();
  ASSERT_TRUE(finish().has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_stopped && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(g_stopped);
  EXPECT_EQ(out_.all().size(), 1u);  // only the initialize answer
}

TEST_F(ServeTest, DuplicateArgumentMembersReachTheDecoder) {
  handshake();
  in_.push(std::string(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"velmora_rust_stats",)"
      R"("arguments":{"workspace_root":"/a","workspace_root":"/b"}}})"));
  EXPECT_EQ(out_.message(1)["error"],
            json::parse(R"({"code":-32602,"message":"failed to deserialize parameters: duplicate field `workspace_root`"})"));
}

// Two request threads, both held by slow calls with a third queued behind
// them, and twenty tasks/result waits on a held task.
class ServeUnderLoad : public ServeTest {
 protected:
  ServeUnderLoad() { limits_.tool_threads = 2; }

  // The next n answers, by id.
  std::map<std::string, json> answers(std::size_t first, std::size_t n) {
    std::map<std::string, json> by_id;
    for (std::size_t i = first; i < first + n; ++i) {
      json m = out_.message(i);
      by_id[m["id"].is_string() ? m["id"].get<std::string>() : m["id"].dump()] = m;
    }
    return by_id;
  }
};

TEST_F(ServeUnderLoad, ControlMessagesAreAnsweredWhileEveryThreadIsBusy) {
  handshake();
  in_.push(request("t", "tools/call", {{"name", "slow"}, {"task", json::object()}}));
  EXPECT_EQ(out_.message(1)["result"]["task"]["status"], "working");
  for (int id : {11, 12, 13}) in_.push(request(id, "tools/call", {{"name", "slow"}}));
  for (int i = 0; i < 20; ++i) in_.push(request("r" + std::to_string(i), "tasks/result", {{"taskId", "t"}}));
  in_.push(request("p", "ping"));
  in_.push(request("l", "tools/list"));
  in_.push(request("g", "tasks/get", {{"taskId", "t"}}));
  in_.push(request("k", "tasks/list"));
  EXPECT_EQ(out_.message(2), json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_EQ(out_.message(3)["result"]["tools"].size(), 30u);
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
  EXPECT_EQ(out_.all().size(), 30u);
}

// The thread that reads a call runs it only while a thread is free to read
// on: with both request threads busy, later calls wait and the reading goes on.
TEST_F(ServeUnderLoad, CallsBeyondTheBoundWaitWhileReadingGoesOn) {
  handshake();
  for (int id = 1; id <= 4; ++id) in_.push(request(id, "tools/call", {{"name", "slow"}}));
  in_.push(request("p", "ping"));
  EXPECT_EQ(out_.message(1)["id"], "p");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_running < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(g_running, 2);
  g_release.open();
  auto calls = answers(2, 4);
  for (const char* id : {"1", "2", "3", "4"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(calls[id]["result"]["content"][0]["text"], "slow done");
  }
  EXPECT_EQ(g_most, 2);
  ASSERT_TRUE(finish().has_value());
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
  EXPECT_EQ(out_.all().size(), 4u);
}

// A client that stops reading: with room for one line, the reader stops at
// the first answer that finds no room, and everything answered still leaves,
// in order, once the client reads again.
TEST_F(ServeTest, FullOutputStopsTheReaderAndDropsNothing) {
  // The fixture's server already runs, reading limits_; start another with
  // limits of its own.
  ServeLimits limits = limits_;
  limits.output_bytes = 1;
  testing::ChannelSource in;
  testing::ChannelSink out;
  auto done = std::async(std::launch::async, [&] { return serve(server_, in, out, limits); });
  in.push(request(0, "initialize", testing::initialize_params()));
  ASSERT_EQ(out.message(0)["id"], 0);
  in.push(notification("notifications/initialized"));
  out.hold();
  in.push(request("q", "tools/call", {{"name", "velmora_rust_stats"}}));  // answered on a request thread
  ASSERT_TRUE(out.wait_blocked());
  for (int i = 0; i < 20; ++i) in.push(request(i, "ping"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (in.pending() > 19 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Give a reader that ignored the bound the chance to take the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(in.pending(), 19u);
  out.release();
  EXPECT_EQ(out.message(1)["id"], "q");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out.message(2 + static_cast<std::size_t>(i))["id"], i);
  in.close();
  ASSERT_TRUE(done.get().has_value());
  EXPECT_EQ(out.all().size(), 22u);
}

// Records each write the server makes (a batch of lines); hold() blocks them.
class BatchSink final : public LineSink {
 public:
  std::expected<void, std::string> write_line(std::string_view line) override {
    const std::string one(line);
    return write_lines(std::span(&one, 1));
  }
  std::expected<void, std::string> write_lines(std::span<const std::string> lines) override {
    {
      std::unique_lock lock(mutex_);
      if (held_) {
        blocked_ = true;
        wake_.notify_all();
        wake_.wait(lock, [&] { return !held_; });
        blocked_ = false;
      }
      writes_.emplace_back(lines.begin(), lines.end());
    }
    wake_.notify_all();
    return {};
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    wake_.notify_all();
  }
  bool wait_blocked() {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_; });
  }
  // The writes once `lines` lines have been written (a bound guards a hung server).
  std::vector<std::vector<std::string>> wait_lines(std::size_t lines) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(30), [&] { return count() >= lines; });
    return writes_;
  }
  // The ids of every line written so far, in order.
  std::vector<json> ids(std::size_t lines) {
    std::vector<json> out;
    for (const auto& w : wait_lines(lines)) {
      for (const auto& l : w) out.push_back(json::parse(l)["id"]);
    }
    return out;
  }

 private:
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& w : writes_) n += w.size();
    return n;
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::vector<std::string>> writes_;
  bool held_ = false;
  bool blocked_ = false;
};

class ServeBursts : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_gates();
    g_stopped = false;
    g_running = 0;
    g_most = 0;
    use_router(*server_, router_with_slow_tool());
  }
  void TearDown() override {
    open_gates();
    out_.release();
    in_.close();
    if (done_.valid()) (void)done_.get();
  }
  void start() {
    done_ = std::async(std::launch::async, [this] { return serve(server_, in_, out_, limits_); });
    in_.push_burst({request(0, "initialize", initialize_params()).dump(), notification("notifications/initialized").dump()});
    ASSERT_EQ(out_.ids(1).front(), 0);
  }

  ServeLimits limits_;
  std::shared_ptr<McpServer> server_ = make_mcp_server({}, {});
  testing::ChannelSource in_{true};  // a client that writes several lines at once
  BatchSink out_;
  std::future<std::expected<void, ServeError>> done_;
};

TEST_F(ServeBursts, AnswersOfABurstLeaveInOneWriteInOrder) {
  start();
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
  in_.push_burst(std::move(burst));
  EXPECT_EQ(out_.ids(want.size()), want);
  const auto writes = out_.wait_lines(want.size());
  ASSERT_EQ(writes.size(), 2u);  // the initialize answer, then the burst
  EXPECT_EQ(writes[1].size(), want.size() - 1);
  in_.close();
  ASSERT_TRUE(done_.get().has_value());
}

// Long tool calls in a burst do not hold the reader up: a ping behind them
// is answered while both threads are busy and a third call waits; a
// cancelled call stops, gives its thread to the waiting one, and is not
// answered.
TEST_F(ServeBursts, LongCallsInABurstDoNotHoldUpTheReader) {
  limits_.tool_threads = 2;
  start();
  in_.push_burst({request(1, "tools/call", {{"name", "slow"}}).dump(), request(2, "tools/call", {{"name", "slow"}}).dump(),
            request(3, "tools/call", {{"name", "slow"}}).dump(), request("p", "ping").dump()});
  EXPECT_EQ(out_.ids(2).back(), "p");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_running < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(g_running, 2);
  in_.push_burst({notification("notifications/cancelled", {{"requestId", 1}}).dump()});
  while (!g_stopped && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(g_stopped);
  g_release.open();
  auto ids = out_.ids(4);
  std::sort(ids.begin() + 2, ids.end());
  EXPECT_EQ(ids, (std::vector<json>{0, "p", 2, 3}));
  EXPECT_EQ(g_most, 2);
  in_.close();
  ASSERT_TRUE(done_.get().has_value());
  EXPECT_EQ(out_.ids(4).size(), 4u);  // nothing for the cancelled call
}

// Held answers count against the bound: with room for one line and a client
// that stops reading, the reader writes what it holds and waits there, and
// everything answered leaves once the client reads again.
TEST_F(ServeBursts, HeldAnswersStopAtTheBoundAndDropNothing) {
  limits_.output_bytes = 1;
  start();
  out_.hold();
  std::vector<std::string> burst;
  std::vector<json> want = {0};
  for (int i = 0; i < 20; ++i) {
    burst.push_back(request(i, "ping").dump());
    want.push_back(i);
  }
  in_.push_burst(std::move(burst));
  ASSERT_TRUE(out_.wait_blocked());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a reader that ignored the bound reads on
  EXPECT_EQ(in_.pending(), 18u);
  out_.release();
  EXPECT_EQ(out_.ids(want.size()), want);
  in_.close();
  ASSERT_TRUE(done_.get().has_value());
}

// A call with nothing behind it runs on the reading thread; while it is
// held, a ping written later is still read and answered, and so is a
// cancel.
TEST_F(ServeBursts, ALongCallOnTheReaderHandsTheReadingOn) {
  start();
  in_.push_burst({request(1, "tools/call", {{"name", "slow"}}).dump()});
  g_entered.wait();
  in_.push_burst({request("p", "ping").dump()});
  EXPECT_EQ(out_.ids(2).back(), "p");
  in_.push_burst({request(2, "tools/call", {{"name", "slow"}}).dump()});
  in_.push_burst({notification("notifications/cancelled", {{"requestId", 1}}).dump()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_stopped && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(g_stopped);
  in_.push_burst({request("q", "ping").dump()});
  EXPECT_EQ(out_.ids(3).back(), "q");
  g_release.open();
  EXPECT_EQ(out_.ids(4).back(), 2);
  in_.close();
  ASSERT_TRUE(done_.get().has_value());
  EXPECT_EQ(out_.ids(4).size(), 4u);
}

// A burst of slow calls with a ping behind it, all in one write: the ping is
// answered while every call is held, the calls spread over the pool, and
// the reading moves on once (from the reader that started the first call
// itself), not once per call.
TEST_F(ServeBursts, ABurstOfSlowCallsMovesTheReadingOnce) {
  start();
  std::vector<std::string> burst;
  for (int id = 1; id <= 64; ++id) burst.push_back(request(id, "tools/call", {{"name", "slow"}}).dump());
  burst.push_back(request("p", "ping").dump());
  in_.push_burst(std::move(burst));
  EXPECT_EQ(out_.ids(2).back(), "p");
  ASSERT_TRUE(eventually([] { return g_running == 64; }));
  // The handshake's reader, the first reader, and the one that took over.
  EXPECT_LE(in_.reading_threads(), 3u);
  g_release.open();
  EXPECT_EQ(out_.ids(66).size(), 66u);
  in_.close();
  ASSERT_TRUE(done_.get().has_value());
  EXPECT_EQ(in_.most_readers_at_once(), 1);
}

// Slow calls that come one at a time each hold up the reader that started
// them, and the reading moves on each time. As they end, in another order,
// the threads that ran them never read again: one thread reads at a time.
TEST_F(ServeBursts, AReaderThatLostTheReadingNeverReadsAgain) {
  start();
  std::size_t lines = 1;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    in_.push_burst({request(100 + k, "tools/call", {{"name", "slow"}}).dump()});
    ASSERT_TRUE(eventually([&] { return g_running == k + 1; }));
    const std::string ping = "p" + std::to_string(k);
    in_.push_burst({request(ping, "ping").dump()});
    EXPECT_EQ(out_.ids(++lines).back(), ping);
  }
  for (int k : {1, 0, 2}) {
    SCOPED_TRACE(k);
    g_gates[static_cast<std::size_t>(k)].open();
    EXPECT_EQ(out_.ids(++lines).back(), 100 + k);
    const std::string ping = "q" + std::to_string(k);
    in_.push_burst({request(ping, "ping").dump()});
    EXPECT_EQ(out_.ids(++lines).back(), ping);
  }
  in_.close();
  ASSERT_TRUE(done_.get().has_value());
  EXPECT_EQ(in_.most_readers_at_once(), 1);
  EXPECT_EQ(g_most, 3);
}

// An answer the reader gives leaves before the reader may wait for input:
// whether what follows it in the same write is the first part of a line
// the client finishes only once it has that answer, or nothing.
TEST(ServeOverPipes, AnAnswerNeverWaitsForTheNextLine) {
  const std::string init = request(0, "initialize", initialize_params()).dump() + "\n" +
                           notification("notifications/initialized").dump() + "\n";
  // Large enough that the server's first read leaves some of it in the pipe.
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
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // With room for all of it the whole write is in the pipe before the
    // server reads; without, it goes in while the server reads.
    const bool roomy = ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20) >= (1 << 20);
    const std::string head = init + row.first + "\n" + large.substr(0, row.sent);
    auto write_all = [fd = p[1]](const std::string& data) {
      for (std::size_t off = 0; off < data.size();) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (roomy) ASSERT_TRUE(write_all(head));
    FdLineSource in(p[0]);
    testing::ChannelSink out;
    auto done = std::async(std::launch::async, [&] { return serve(make_mcp_server({}, {}), in, out); });
    if (!roomy) ASSERT_TRUE(write_all(head));
    const auto first = out.wait_for(2);
    EXPECT_EQ(first.size(), 2u) << "the answer waited for the next line";
    if (first.size() == 2) EXPECT_EQ(json::parse(first[1])["id"], row.first_id);
    ASSERT_TRUE(write_all((row.sent == 0 ? ping_b : large.substr(row.sent)) + "\n"));
    const auto all = out.wait_for(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(json::parse(all[2])["id"], "b");
    ::close(p[1]);
    EXPECT_TRUE(done.get().has_value());
    ::close(p[0]);
  }
}

TEST(ServeOverPipes, ReadsAndWritesLines) {
  int to_server[2], from_server[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(from_server), 0);
  FdLineSource in(to_server[0]);
  FdLineSink out(from_server[1]);
  auto done = std::async(std::launch::async, [&] { return serve(make_mcp_server({}, {}), in, out); });
  const std::string input = request(1, "initialize", initialize_params()).dump() + "\r\n" +
                            notification("notifications/initialized").dump() + "\n" + request(2, "ping").dump() + "\n";
  ASSERT_EQ(::write(to_server[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  FdLineSource reader(from_server[0]);
  auto first = reader.read_line();
  auto second = reader.read_line();
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(json::parse(**first)["id"], 1);
  EXPECT_EQ(**second, R"({"id":2,"jsonrpc":"2.0","result":{}})");
  ::close(to_server[1]);
  ASSERT_TRUE(done.get().has_value());
  ::close(from_server[1]);
  auto end = reader.read_line();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  ::close(to_server[0]);
  ::close(from_server[0]);
}

TEST(FdLineSource, SplitsLinesAndKeepsALastLineWithoutNewline) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string data = "a\r\n\nb";
  ASSERT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(p[1]);
  FdLineSource src(p[0]);
  for (const char* want : {"a", "", "b"}) {
    SCOPED_TRACE(want);
    auto line = src.read_line();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, want);
  }
  auto end = src.read_line();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  ::close(p[0]);
}

// Many lines in one writev: larger than the pipe holds, so the write goes on
// after short writes while the other end reads.
TEST(FdLineSink, WritesManyLinesWholeAndInOrder) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) lines.push_back(i % 1000 == 7 ? std::string(100000, 'x') : std::to_string(i));
  lines.push_back("");
  FdLineSink sink(p[1]);
  auto written = std::async(std::launch::async, [&] {
    auto w = sink.write_lines(lines);
    ::close(p[1]);
    return w.has_value();
  });
  FdLineSource src(p[0]);
  for (const auto& want : lines) {
    auto line = src.read_line();
    ASSERT_TRUE(line && *line);
    ASSERT_EQ(**line, want);
  }
  auto end = src.read_line();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(written.get());
  ::close(p[0]);
}

// Whether the next line can be had without waiting: a whole line in the
// buffer or already in the pipe, and the end of the stream, say yes; an
// empty pipe and a line not yet complete say no.
TEST(FdLineSource, TellsWhetherALineIsReady) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  FdLineSource src(p[0]);
  EXPECT_FALSE(src.line_ready());
  const std::string data = "a\nb\nc";
  ASSERT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(src.line_ready());  // in the pipe: taken in without waiting
  for (const char* want : {"a", "b"}) {
    auto line = src.read_line();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, want);
    EXPECT_EQ(src.line_ready(), *want == 'a');  // then only "c", without its newline
  }
  ::close(p[1]);
  EXPECT_TRUE(src.line_ready());  // the end: read_line answers at once
  auto c = src.read_line();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(**c, "c");
  auto end = src.read_line();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  ::close(p[0]);
}

}  // namespace
}  // namespace velmora::daemon::mcp
