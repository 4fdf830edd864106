#pragma once
// Task-mode tool calls: their bookkeeping and the four task methods.
//
// A task is running (listed "working") until a tasks/result or tasks/cancel
// collects its outcome into the completed list; tasks/result then takes it
// out. tasks/get and tasks/list never collect.
#include <cstdint>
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

// Not thread-safe by itself: every use is under SharedTaskProcessor::mutex.
// The work runs on the pool and reaches the processor only through its
// completion queue, which has a lock of its own.
class TaskProcessor {
 public:
  using Work = std::function<TaskOutcome(std::stop_token)>;

  explicit TaskProcessor(std::shared_ptr<WorkPool> pool);

  // Starts the work in the background; fails when a task with the same id
  // is running.
  [[nodiscard]] std::expected<void, std::string> submit(TaskDescriptor descriptor, Work work);
  [[nodiscard]] std::vector<std::string> running_ids() const;
  [[nodiscard]] bool is_running(std::string_view id) const;
  // The newest completed entry with the id.
  [[nodiscard]] const CompletedTask* find_completed(std::string_view id) const;
  // Moves finished work from the completion queue to the completed list.
  void collect();
  // Removes and returns the oldest completed entry with the id.
  [[nodiscard]] std::optional<CompletedTask> take(std::string_view id);
  // Stops a running task and records it as cancelled; false when the id is
  // not running.
  bool cancel(std::string_view id);

 private:
  struct Running {
    TaskDescriptor descriptor;
    std::uint64_t seq;
    std::stop_source stop;
  };
  struct Finished {
    std::string task_id;
    std::uint64_t seq;
    TaskOutcome outcome;
  };
  struct Queue {
    std::mutex mutex;
    std::vector<Finished> items;
  };

  std::shared_ptr<WorkPool> pool_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::unordered_map<std::string, Running> running_;
  std::vector<CompletedTask> completed_;
  std::uint64_t next_seq_ = 0;
};

struct SharedTaskProcessor {
  explicit SharedTaskProcessor(std::shared_ptr<WorkPool> pool) : processor(std::move(pool)) {}
  std::mutex mutex;
  TaskProcessor processor;
};

using RequestOutcome = std::expected<nlohmann::json, McpError>;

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
// Waits, polling every 100 ms, until the task has finished or been cancelled,
// or until `stop` is requested (the client gave up on the request).
[[nodiscard]] RequestOutcome handle_tasks_result(const McpServer& server, const nlohmann::json& params,
                                                 std::stop_token stop);
[[nodiscard]] RequestOutcome handle_tasks_cancel(const McpServer& server, const nlohmann::json& params);

}  // namespace velmora::daemon::mcp
