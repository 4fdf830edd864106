// The task life cycle with a slow tool held by a gate, through serve().
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.hpp"
#include "stub_tools.hpp"
#include "test_support.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/tasks.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;

testing::Gate g_release;  // lets the slow tool finish
testing::Gate g_entered;  // the slow tool has started
std::atomic<bool> g_saw_stop{false};

using testing::eventually;

ToolOutcome slow_tool(const CallContext& ctx) {
  g_entered.open();
  if (!g_release.wait(ctx.request.stop)) {
    g_saw_stop = true;
    return std::unexpected(plain_error(-32603, "stopped"));
  }
  return json_tool_result(json{{"done", true}});
}

// The catalogue with velmora_compose (task support "optional") made slow,
// and cite_add, which needs a citation runtime, stubbed.
ToolRouter router_with_slow_tool() {
  ToolRouter router = tool_router();
  Route route = *router.find("velmora_compose");
  route.handler = &slow_tool;
  router.add_route(route);
  testing::stub_tool<CiteAddArgs>(router, "cite_add");
  return router;
}

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_release.reset();
    g_entered.reset();
    g_saw_stop = false;
  }
  // A task thread still inside the slow tool at exit would wait on a gate
  // that static destruction has already torn down.
  void TearDown() override {
    g_release.open();
    for (const auto& id : started_) (void)final_status(id);
  }

  RequestOutcome call(const std::string& method, json params, json id = json()) {
    return client_.call(method, std::move(params), std::move(id));
  }
  RequestOutcome start(json id, const std::string& tool, json arguments = json::object()) {
    auto r = call("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}, {"task", {{"ttl", 5}}}}, id);
    if (r) started_.push_back(id.is_string() ? id.get<std::string>() : id.dump());
    return r;
  }
  RequestOutcome get(const std::string& id) { return call("tasks/get", {{"taskId", id}}); }
  RequestOutcome result(const std::string& id) { return call("tasks/result", {{"taskId", id}}); }
  RequestOutcome cancel(const std::string& id) { return call("tasks/cancel", {{"taskId", id}}); }
  std::string status(const std::string& id) {
    auto r = get(id);
    return r ? (*r)["status"].get<std::string>() : "error " + r.error().message;
  }
  // tasks/get alone, polled until the work has ended (as an SDK client does).
  std::string final_status(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string s;
    do {
      s = status(id);
      if (s != "working") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return s;
  }

  std::shared_ptr<const McpServer> server_ = make_mcp_server({.router = router_with_slow_tool()});
  testing::Client client_{server_};
  std::vector<std::string> started_;
};

TEST_F(TasksTest, CreateGetResultThenGone) {
  auto created = start(7, "velmora_compose", {{"query", "q"}});
  ASSERT_TRUE(created.has_value());
  const json& task = (*created)["task"];
  EXPECT_EQ(task["taskId"], "7");
  EXPECT_EQ(task["status"], "working");
  EXPECT_EQ(task["statusMessage"], "Task accepted");
  EXPECT_TRUE(task["ttl"].is_null());
  EXPECT_EQ(task["createdAt"], task["lastUpdatedAt"]);
  EXPECT_TRUE(task["createdAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_FALSE(task.contains("pollInterval"));

  ASSERT_TRUE(g_entered.opened_within());
  EXPECT_EQ(status("7"), "working");
  auto listed = call("tasks/list", json::object());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["tasks"].size(), 1u);
  EXPECT_EQ((*listed)["tasks"][0]["taskId"], "7");
  EXPECT_FALSE((*listed)["tasks"][0].contains("statusMessage"));

  client_.send(testing::request("w", "tasks/result", {{"taskId", "7"}}));
  // It waits for the work, which the gate holds.
  ASSERT_TRUE(eventually([&] { return server_->tasks->result_waits() == 1; }));
  EXPECT_FALSE(client_.answered("w"));
  g_release.open();
  auto answered = client_.answer("w");
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->dump(), R"({"content":[{"text":"{\"done\":true}","type":"text"}],"isError":false})");

  auto again = result("7");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), plain_error(-32002, "task not found: 7"));
}

struct FinishRow {
  const char* name;
  const char* id;
  const char* tool;
  json arguments;
  const char* status;
};

// Ended work reads its final status through tasks/get alone, as often as it
// is asked, leaves tasks/list, and tasks/result still hands it over once.
TEST_F(TasksTest, EndedTaskReadsItsFinalStatusWithoutBeingCollected) {
  g_release.open();
  const FinishRow rows[] = {
      {"a tool error", "abc", "cite_add", {{"id", "10.1/x"}, {"id_type", "doi"}}, "failed"},
      {"a result", "s", "velmora_compose", {{"query", "q"}}, "completed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(start(row.id, row.tool, row.arguments).has_value());
    EXPECT_EQ(final_status(row.id), row.status);
    EXPECT_EQ(status(row.id), row.status);  // reading it consumed nothing
    auto listed = call("tasks/list", json::object());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)["tasks"], json::array());
    auto r = result(row.id);
    if (std::string(row.status) == "completed") {
      EXPECT_TRUE(r.has_value());
    } else {
      EXPECT_EQ(r.error(),
                plain_error(-32603, R"(task failed: -32603: not implemented: cite_add({"kind":"engine_internal"}))"));
    }
    EXPECT_EQ(get(row.id).error(), plain_error(-32002, std::string("task not found: ") + row.id));
  }
  // Ended work cannot be cancelled any more.
  ASSERT_TRUE(start("e", "velmora_compose", {{"query", "q"}}).has_value());
  ASSERT_EQ(final_status("e"), "completed");
  EXPECT_EQ(cancel("e").error(), plain_error(-32600, "task already completed: e"));
}

// Waits are woken when their task ends and then look again: the first to
// look takes the outcome and the next finds it gone. A wait withdrawn before
// or after its wake takes nothing, so the outcome stays for the next
// tasks/result.
TEST_F(TasksTest, AWokenWaitTakesTheOutcomeOnlyWhenItLooksAgain) {
  struct Row {
    const char* name;
    bool cancel;          // the task ends by tasks/cancel rather than by itself
    bool withdraw_first;  // the wait is withdrawn before its task ends
  } rows[] = {
      {"ended by itself, withdrawn once woken", false, false},
      {"ended by itself, withdrawn before", false, true},
      {"cancelled, withdrawn once woken", true, false},
      {"cancelled, withdrawn before", true, true},
  };
  int next_id = 30;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_release.reset();
    g_entered.reset();
    const std::string id = std::to_string(next_id++);
    ASSERT_TRUE(start(std::stoi(id), "velmora_compose", {{"query", "q"}}).has_value());
    ASSERT_TRUE(g_entered.opened_within());
    std::atomic<int> wakes{0};
    auto withdrawn = await_tasks_result(*server_, id, [&] { ++wakes; });
    ASSERT_TRUE(std::holds_alternative<PendingResult>(withdrawn));
    const auto& pending = std::get<PendingResult>(withdrawn);
    if (row.withdraw_first) {
      EXPECT_TRUE(server_->tasks->withdraw(pending));
    }
    if (row.cancel) {
      ASSERT_TRUE(cancel(id).has_value());
    } else {
      g_release.open();
      ASSERT_EQ(final_status(id), "completed");
    }
    if (row.withdraw_first) {
      EXPECT_EQ(wakes, 0);  // it was gone before the task ended
    } else {
      ASSERT_TRUE(eventually([&] { return wakes == 1; }));
      EXPECT_FALSE(server_->tasks->withdraw(pending));
    }
    auto r = result(id);
    if (row.cancel) {
      EXPECT_EQ(r.error(), plain_error(-32603, "task execution error: Task error: Operation cancelled"));
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->dump(), R"({"content":[{"text":"{\"done\":true}","type":"text"}],"isError":false})");
    }
    EXPECT_EQ(result(id).error(), plain_error(-32002, "task not found: " + id));
    g_release.open();
  }
}

TEST_F(TasksTest, OfTwoWokenWaitsTheFirstToLookTakesTheOutcome) {
  ASSERT_TRUE(start(21, "velmora_compose", {{"query", "q"}}).has_value());
  std::atomic<int> wakes{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(std::holds_alternative<PendingResult>(await_tasks_result(*server_, std::string("21"), [&] { ++wakes; })));
  }
  EXPECT_EQ(server_->tasks->result_waits(), 2u);
  g_release.open();
  ASSERT_TRUE(eventually([&] { return wakes == 2; }));
  EXPECT_EQ(server_->tasks->result_waits(), 0u);
  auto first = await_tasks_result(*server_, std::string("21"), [] { ADD_FAILURE(); });
  ASSERT_TRUE(std::holds_alternative<ResultText>(first));
  EXPECT_EQ(*std::get<ResultText>(first), R"({"content":[{"text":"{\"done\":true}","type":"text"}],"isError":false})");
  auto second = await_tasks_result(*server_, std::string("21"), [] { ADD_FAILURE(); });
  ASSERT_TRUE(std::holds_alternative<ResultText>(second));
  EXPECT_EQ(std::get<ResultText>(second).error(), plain_error(-32002, "task not found: 21"));
}

TEST_F(TasksTest, CancelStopsTheWork) {
  ASSERT_TRUE(start(9, "velmora_compose", {{"query", "q"}}).has_value());
  ASSERT_TRUE(g_entered.opened_within());
  auto cancelled = cancel("9");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ((*cancelled)["status"], "cancelled");
  EXPECT_TRUE((*cancelled)["ttl"].is_null());
  EXPECT_FALSE(cancelled->contains("statusMessage"));

  auto twice = cancel("9");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), plain_error(-32600, "task already completed: 9"));
  EXPECT_EQ(status("9"), "failed");
  auto r = result("9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), plain_error(-32603, "task execution error: Task error: Operation cancelled"));

  // The stopped work's late outcome must not bring the task back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_saw_stop && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(g_saw_stop);
  EXPECT_EQ(get("9").error(), plain_error(-32002, "task not found: 9"));
}

TEST_F(TasksTest, UnknownToolIsAcceptedAndFailsInItsOutcome) {
  ASSERT_TRUE(start(3, "velmora_nothing").has_value());
  auto r = result("3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), plain_error(-32603, "task failed: -32602: tool not found"));
}

TEST_F(TasksTest, RefusalsAndMissingTasks) {
  auto refused = start(1, "cite_status");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), plain_error(-32602, "Tool does not support task-based invocation"));

  ASSERT_TRUE(start(5, "velmora_compose", {{"query", "q"}}).has_value());
  auto duplicate = start(5, "velmora_compose", {{"query", "q"}});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().code, -32603);
  EXPECT_TRUE(duplicate.error().message.starts_with("failed to enqueue task: "));

  for (const char* method : {"tasks/get", "tasks/result", "tasks/cancel"}) {
    SCOPED_TRACE(method);
    auto r = call(method, {{"taskId", "nope"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), plain_error(-32002, "task not found: nope"));
    EXPECT_EQ(call(method, json::object()).error().code, -32602);
  }
}

// A tasks/result the client withdraws is not answered, takes nothing, and
// holds no thread: the task runs on.
TEST_F(TasksTest, AbandonedResultWaitEnds) {
  ASSERT_TRUE(start(11, "velmora_compose", {{"query", "q"}}).has_value());
  client_.send(testing::request("w", "tasks/result", {{"taskId", "11"}}));
  ASSERT_TRUE(eventually([&] { return server_->tasks->result_waits() == 1; }));
  client_.notify("notifications/cancelled", {{"requestId", "w"}});
  EXPECT_TRUE(eventually([&] { return server_->tasks->result_waits() == 0; }));
  EXPECT_EQ(status("11"), "working");
  g_release.open();
  EXPECT_NE(final_status("11"), "working");
  EXPECT_TRUE(result("11").has_value());
  EXPECT_FALSE(client_.answered("w"));
}

// On a pool of one thread held by a task: a task cancelled while it waits
// for the thread never runs, and lets go of what its work holds at once; once
// serving ends, cancel_all stops every task still running and records it
// cancelled.
TEST(TaskProcessor, ACancelledTaskNeverRunsAndCancelAllStopsTheRest) {
  testing::Gate release;
  testing::Gate entered;
  auto processor = TaskProcessor(std::make_shared<common::BlockingPool>(1), std::make_shared<MemoryReturn>());
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(processor
                  .submit({"held", "t"},
                          [&](std::stop_token stop) -> TaskOutcome {
                            entered.open();
                            if (!release.wait(stop)) saw_stop = true;
                            return OperationError{"ended"};
                          })
                  .has_value());
  ASSERT_TRUE(entered.opened_within());
  std::atomic<bool> ran{false};
  auto hold = std::make_shared<int>(0);
  std::weak_ptr<int> held = hold;
  ASSERT_TRUE(processor
                  .submit({"waiting", "t"},
                          [&ran, hold = std::move(hold)](std::stop_token) -> TaskOutcome {
                            ran = true;
                            return OperationError{"ran"};
                          })
                  .has_value());
  ASSERT_TRUE(processor.cancel("waiting").has_value());
  processor.cancel_all();
  EXPECT_TRUE(eventually([&] { return saw_stop.load(); }));
  EXPECT_TRUE(eventually([&] { return held.expired(); })) << "the cancelled task's work was kept";
  EXPECT_FALSE(ran);
  EXPECT_TRUE(processor.running_ids().empty());
  for (const char* id : {"held", "waiting"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(processor.status(id), TaskStatus::Failed);
    auto answer = processor.await_result(id, [] {});
    ASSERT_TRUE(std::holds_alternative<ResultText>(answer));
    EXPECT_EQ(std::get<ResultText>(answer).error().message, "task execution error: Task error: Operation cancelled");
  }
}

}  // namespace
}  // namespace velmora::daemon::mcp
