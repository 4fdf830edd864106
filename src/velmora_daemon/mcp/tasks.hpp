#pragma once
// Task-mode tool calls: their bookkeeping and the four task methods.
//
// A task is running (listed "working") while its work runs; when the work
// ends its outcome moves to the completed list at once, so tasks/get reads
// "completed" or "failed" from then on and tasks/list no longer shows it.
// What is kept of an ended task is its answer, made once as it ends.
// tasks/result takes the outcome out (once); tasks/cancel records a running
// task as cancelled. A tasks/result wait holds no thread: it is a callback
// that the ending of the work (or a cancel) calls, after which the wait
// looks again, so a wait withdrawn meanwhile takes nothing and the outcome
// stays for the next tasks/result.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "velmora_common/blocking_pool.hpp"
#include "velmora_daemon/mcp/mcp_error.hpp"
#include "velmora_daemon/mcp/memory_return.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/server.hpp"
#include "velmora_daemon/mcp/tool_result.hpp"

namespace velmora::daemon::mcp {

// What is kept of a task while it runs: no time limit and no time-to-live,
// which the server never sets, and not the request, which its work holds.
struct TaskDescriptor {
  std::string task_id;
  std::string tool_name;
};

struct ToolCallOutcome {
  std::string task_id;
  ToolOutcome answer;  // the tool's own result or error
};
struct OperationError {
  std::string text;
};
using TaskOutcome = std::variant<ToolCallOutcome, OperationError>;

inline constexpr std::string_view kCancelledText = "Task error: Operation cancelled";

// An ended task as it waits to be taken: what tasks/result will answer
// (the result as JSON text, or the error), made once when it ended, and
// whether tasks/get reads it as failed. The answer echoes what the tool
// answered, so an outcome holds about as much as the call's answer.
struct CompletedTask {
  bool failed = false;
  ResultText answer;
};

enum class TaskStatus { Working, Completed, Failed };

// Called once, when the task of the wait has ended or been cancelled, on the
// thread that ended it, with no lock held. The wait then looks again
// (await_result): whoever looks first takes the outcome.
using ResultWaiter = std::function<void()>;

// A tasks/result that waits; withdraw() ends the wait.
struct PendingResult {
  std::string task_id;
  std::uint64_t ticket = 0;
};

// Thread-safe. The work runs on the pool; it reaches the bookkeeping only
// when it ends, through the shared state it keeps alive.
class TaskProcessor {
 public:
  using Work = std::function<TaskOutcome(std::stop_token)>;

  // Outcomes taken are let go to `memory`.
  TaskProcessor(std::shared_ptr<common::BlockingPool> pool, std::shared_ptr<MemoryReturn> memory);

  // Starts the work in the background; fails when a task with the same id
  // is running.
  [[nodiscard]] std::expected<void, std::string> submit(TaskDescriptor descriptor, Work work);
  [[nodiscard]] std::vector<std::string> running_ids() const;
  // Tasks whose work waits for a thread.
  [[nodiscard]] std::size_t waiting() const;
  // tasks/result waits not yet woken or withdrawn.
  [[nodiscard]] std::size_t result_waits() const;
  // nullopt when the id is neither running nor completed.
  [[nodiscard]] std::optional<TaskStatus> status(std::string_view id) const;
  // The answer of tasks/result when there is one now (the outcome taken, or
  // "task not found"); otherwise `waiter` is kept until the task ends or is
  // cancelled and the pending wait is returned.
  [[nodiscard]] std::variant<ResultText, PendingResult> await_result(std::string_view id, ResultWaiter waiter);
  // Drops a pending wait; false when it has been woken already (or is being
  // woken). Either way the wait has taken nothing.
  bool withdraw(const PendingResult& pending);
  // The answer of tasks/cancel: the running task stopped and recorded as
  // cancelled, or the error for a finished or unknown id.
  [[nodiscard]] RequestOutcome cancel(std::string_view id);
  // Every running task stopped and recorded as cancelled (serving has ended).
  void cancel_all();

  struct State;

 private:
  std::shared_ptr<common::BlockingPool> pool_;
  std::shared_ptr<MemoryReturn> memory_;
  std::shared_ptr<State> state_;
};

// The MCP task object, flattened: taskId, status, createdAt and lastUpdatedAt
// (both now), ttl null, and statusMessage when given.
[[nodiscard]] nlohmann::json task_json(std::string_view id, std::string_view status,
                                       std::optional<std::string_view> status_message = std::nullopt);

// The task id of a request: a string id unchanged, a number in decimal.
[[nodiscard]] std::string task_id_of(const nlohmann::json& request_id);

// tools/call with a `task` member, the tool's name in `request`:
// {"task": {...working, "Task accepted"}}. The task's work reads the call's
// arguments from `input` on its thread and holds the request, and `hold`
// with it, until it ends (or, cancelled before it starts, never runs).
[[nodiscard]] RequestOutcome enqueue_tool_call_task(const std::shared_ptr<const McpServer>& server,
                                                    const LineClass& request, CallInput input,
                                                    const RequestContext& ctx,
                                                    std::shared_ptr<const void> hold = nullptr);

// The refusal of a task-mode check (a tool that requires task mode called
// without it, or one that forbids it called with it); nullopt when the call
// goes on. A name the router does not know goes on.
[[nodiscard]] std::optional<McpError> task_mode_refusal(const McpServer& server, std::string_view tool_name, bool task);

// The task methods, given the request's taskId (absent when it is not a
// string, answered -32602).
[[nodiscard]] RequestOutcome handle_tasks_list(const McpServer& server);
[[nodiscard]] RequestOutcome handle_tasks_get(const McpServer& server, const std::optional<std::string>& task_id);
// tasks/result: the answer now, or a wait whose `wake` is called when the
// task ends or is cancelled; the wait then asks again. It holds no thread.
[[nodiscard]] std::variant<ResultText, PendingResult> await_tasks_result(const McpServer& server,
                                                                         const std::optional<std::string>& task_id,
                                                                         ResultWaiter wake);
[[nodiscard]] RequestOutcome handle_tasks_cancel(const McpServer& server, const std::optional<std::string>& task_id);

}  // namespace velmora::daemon::mcp
