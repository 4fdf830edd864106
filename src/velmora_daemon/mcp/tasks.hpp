#pragma once
// Task-mode tool calls: their bookkeeping and the four task methods.
//
// A task is running (listed "working") while its work runs; when the work
// ends its outcome moves to the completed list at once, so tasks/get reads
// "completed" or "failed" from then on and tasks/list no longer shows it.
// tasks/result takes the outcome out (once); tasks/cancel records a running
// task as cancelled. A tasks/result wait holds no thread: it is a callback
// that the ending of the work (or a cancel) calls.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_daemon/mcp/mcp_error.hpp"
#include "velmora_daemon/mcp/server.hpp"
#include "velmora_daemon/mcp/tool_result.hpp"
#include "velmora_daemon/mcp/work_pool.hpp"

namespace velmora::daemon::mcp {

// No time limit and no time-to-live: the handler never sets either.
struct TaskDescriptor {
  std::string task_id;
  std::string tool_name;
  RequestContext context;
  JsonRpcRequest request;  // the tools/call itself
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

struct CompletedTask {
  TaskDescriptor descriptor;
  TaskOutcome outcome;
};

using RequestOutcome = std::expected<nlohmann::json, McpError>;

enum class TaskStatus { Working, Completed, Failed };

// Called once, on the thread that ended the wait, with no lock held.
using ResultWaiter = std::function<void(RequestOutcome)>;

// A tasks/result that waits; withdraw() ends the wait without an answer.
struct PendingResult {
  std::string task_id;
  std::uint64_t ticket = 0;
};

// Thread-safe. The work runs on the pool; it reaches the bookkeeping only
// when it ends, through the shared state it keeps alive.
class TaskProcessor {
 public:
  using Work = std::function<TaskOutcome(std::stop_token)>;

  explicit TaskProcessor(std::shared_ptr<WorkPool> pool);

  // Starts the work in the background; fails when a task with the same id
  // is running.
  [[nodiscard]] std::expected<void, std::string> submit(TaskDescriptor descriptor, Work work);
  [[nodiscard]] std::vector<std::string> running_ids() const;
  // Tasks whose work waits for a thread.
  [[nodiscard]] std::size_t waiting() const;
  // tasks/result waits not yet answered or withdrawn.
  [[nodiscard]] std::size_t result_waits() const;
  // nullopt when the id is neither running nor completed.
  [[nodiscard]] std::optional<TaskStatus> status(std::string_view id) const;
  // The answer of tasks/result when there is one now (the outcome taken, or
  // "task not found"); otherwise `waiter` is kept until the task ends or is
  // cancelled and the pending wait is returned.
  [[nodiscard]] std::variant<RequestOutcome, PendingResult> await_result(std::string_view id, ResultWaiter waiter);
  // Drops a pending wait; false when its waiter has already been called (or
  // is being called).
  bool withdraw(const PendingResult& pending);
  // The answer of tasks/cancel: the running task stopped and recorded as
  // cancelled, or the error for a finished or unknown id.
  [[nodiscard]] RequestOutcome cancel(std::string_view id);

  struct State;

 private:
  std::shared_ptr<WorkPool> pool_;
  std::shared_ptr<State> state_;
};

// The MCP task object, flattened: taskId, status, createdAt and lastUpdatedAt
// (both now), ttl null, and statusMessage when given.
[[nodiscard]] nlohmann::json task_json(std::string_view id, std::string_view status,
                                       std::optional<std::string_view> status_message = std::nullopt);

// The task id of a request: a string id unchanged, a number in decimal.
[[nodiscard]] std::string task_id_of(const nlohmann::json& request_id);

// tools/call with a `task` member: {"task": {...working, "Task accepted"}}.
[[nodiscard]] RequestOutcome enqueue_tool_call_task(const std::shared_ptr<const McpServer>& server,
                                                    const JsonRpcRequest& request, const RequestContext& ctx,
                                                    std::string tool_name);

[[nodiscard]] RequestOutcome handle_tasks_list(const McpServer& server);
[[nodiscard]] RequestOutcome handle_tasks_get(const McpServer& server, const nlohmann::json& params);
// Blocks the calling thread until the task has ended or been cancelled, or
// until `stop` is requested (the client gave up on the request).
[[nodiscard]] RequestOutcome handle_tasks_result(const McpServer& server, const nlohmann::json& params,
                                                 std::stop_token stop);
// The same without blocking: the answer now, or later through `reply`.
[[nodiscard]] std::variant<RequestOutcome, PendingResult> await_tasks_result(const McpServer& server,
                                                                             const nlohmann::json& params,
                                                                             ResultWaiter reply);
[[nodiscard]] RequestOutcome handle_tasks_cancel(const McpServer& server, const nlohmann::json& params);

}  // namespace velmora::daemon::mcp
