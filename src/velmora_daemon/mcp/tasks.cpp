#include "velmora_daemon/mcp/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>

#include "velmora_common/log.hpp"
#include "velmora_common/time.hpp"
#include "velmora_daemon/mcp/handler.hpp"
#include "velmora_daemon/mcp/json_text.hpp"
#include "velmora_daemon/mcp/router.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;

namespace {
constexpr std::string_view kTarget = "velmora_daemon::mcp";
constexpr auto kResultPoll = std::chrono::milliseconds(100);

McpError task_not_found(std::string_view id) {
  return plain_error(codes::kResourceNotFound, "task not found: " + std::string(id));
}

std::expected<std::string, McpError> task_id_param(const json& params) {
  if (params.is_object()) {
    auto it = params.find("taskId");
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(plain_error(codes::kInvalidParams, "invalid params: `taskId` must be a string"));
}

// "code: message" and the data's JSON text in parentheses when there is any.
std::string error_as_text(const McpError& e) {
  std::string s = std::to_string(e.code) + ": " + e.message;
  if (e.data) s += "(" + write_json_text(*e.data).value_or("null") + ")";
  return s;
}

}  // namespace

TaskProcessor::TaskProcessor(std::shared_ptr<WorkPool> pool) : pool_(std::move(pool)) {}

std::expected<void, std::string> TaskProcessor::submit(TaskDescriptor descriptor, Work work) {
  const std::string id = descriptor.task_id;
  if (running_.contains(id)) return std::unexpected("a task with id " + id + " is already running");
  const std::uint64_t seq = next_seq_++;
  Running running{std::move(descriptor), seq, std::stop_source{}};
  auto token = running.stop.get_token();
  running_.emplace(id, std::move(running));
  pool_->submit([queue = queue_, id, seq, work = std::move(work), token]() mutable {
    TaskOutcome outcome;
    try {
      outcome = work(token);
    } catch (const std::exception& e) {
      outcome = OperationError{std::string("Task error: ") + e.what()};
    } catch (...) {
      outcome = OperationError{"Task error: unknown failure"};
    }
    std::lock_guard lock(queue->mutex);
    queue->items.push_back(Finished{id, seq, std::move(outcome)});
  });
  return {};
}

std::vector<std::string> TaskProcessor::running_ids() const {
  std::vector<std::string> ids;
  ids.reserve(running_.size());
  for (const auto& [id, _] : running_) ids.push_back(id);
  return ids;
}

bool TaskProcessor::is_running(std::string_view id) const { return running_.contains(std::string(id)); }

const CompletedTask* TaskProcessor::find_completed(std::string_view id) const {
  for (auto it = completed_.rbegin(); it != completed_.rend(); ++it) {
    if (it->descriptor.task_id == id) return &*it;
  }
  return nullptr;
}

void TaskProcessor::collect() {
  std::vector<Finished> drained;
  {
    std::lock_guard lock(queue_->mutex);
    drained.swap(queue_->items);
  }
  for (auto& f : drained) {
    auto it = running_.find(f.task_id);
    // Work that was cancelled (or whose id was reused since) finds no match
    // and its outcome is dropped.
    if (it == running_.end() || it->second.seq != f.seq) continue;
    completed_.push_back(CompletedTask{std::move(it->second.descriptor), std::move(f.outcome)});
    running_.erase(it);
  }
}

std::optional<CompletedTask> TaskProcessor::take(std::string_view id) {
  for (auto it = completed_.begin(); it != completed_.end(); ++it) {
    if (it->descriptor.task_id == id) {
      CompletedTask out = std::move(*it);
      completed_.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

bool TaskProcessor::cancel(std::string_view id) {
  auto it = running_.find(std::string(id));
  if (it == running_.end()) return false;
  it->second.stop.request_stop();
  completed_.push_back(CompletedTask{std::move(it->second.descriptor), OperationError{std::string(kCancelledText)}});
  running_.erase(it);
  return true;
}

json task_json(std::string_view id, std::string_view status, std::optional<std::string_view> status_message) {
  const std::string now = common::format_rfc3339(common::now_utc(), common::UtcSuffix::PlusZero);
  json t = {{"taskId", id}, {"status", status}, {"createdAt", now}, {"lastUpdatedAt", now}, {"ttl", nullptr}};
  if (status_message) t["statusMessage"] = *status_message;
  return t;
}

std::string task_id_of(const json& request_id) {
  if (request_id.is_string()) return request_id.get<std::string>();
  return request_id.dump();
}

RequestOutcome enqueue_tool_call_task(const std::shared_ptr<const McpServer>& server, const JsonRpcRequest& request,
                                      const RequestContext& ctx, std::string tool_name) {
  VLOG_INFO(kTarget, "Enqueueing task for tool call: " + tool_name);
  const std::string id = task_id_of(request.id);
  TaskDescriptor descriptor{id, tool_name, ctx, request};
  auto work = [server, request, ctx, id](std::stop_token stop) -> TaskOutcome {
    RequestContext task_ctx = ctx;
    task_ctx.stop = std::move(stop);
    return ToolCallOutcome{id, call_tool_route(make_call_context(server, request, std::move(task_ctx)))};
  };
  {
    std::lock_guard lock(server->tasks->mutex);
    auto submitted = server->tasks->processor.submit(std::move(descriptor), std::move(work));
    if (!submitted) return std::unexpected(plain_error(codes::kInternalError, "failed to enqueue task: " + submitted.error()));
  }
  return json{{"task", task_json(id, "working", "Task accepted")}};
}

RequestOutcome handle_tasks_list(const McpServer& server) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(server.tasks->mutex);
    ids = server.tasks->processor.running_ids();
  }
  json tasks = json::array();
  for (const auto& id : ids) tasks.push_back(task_json(id, "working"));
  return json{{"tasks", std::move(tasks)}};
}

RequestOutcome handle_tasks_get(const McpServer& server, const json& params) {
  auto id = task_id_param(params);
  if (!id) return std::unexpected(id.error());
  std::string status;
  {
    std::lock_guard lock(server.tasks->mutex);
    auto& proc = server.tasks->processor;
    if (const CompletedTask* done = proc.find_completed(*id)) {
      const bool failed = std::holds_alternative<OperationError>(done->outcome) ||
                          !std::get<ToolCallOutcome>(done->outcome).answer.has_value();
      status = failed ? "failed" : "completed";
    } else if (proc.is_running(*id)) {
      status = "working";
    } else {
      return std::unexpected(task_not_found(*id));
    }
  }
  return task_json(*id, status);
}

RequestOutcome handle_tasks_result(const McpServer& server, const json& params, std::stop_token stop) {
  auto id = task_id_param(params);
  if (!id) return std::unexpected(id.error());
  std::mutex sleep_mutex;
  std::condition_variable_any sleeper;
  for (;;) {
    std::optional<CompletedTask> done;
    {
      std::lock_guard lock(server.tasks->mutex);
      auto& proc = server.tasks->processor;
      proc.collect();
      done = proc.take(*id);
      if (!done && !proc.is_running(*id)) return std::unexpected(task_not_found(*id));
    }
    if (done) {
      if (const auto* op = std::get_if<OperationError>(&done->outcome)) {
        return std::unexpected(plain_error(codes::kInternalError, "task execution error: " + op->text));
      }
      const auto& answer = std::get<ToolCallOutcome>(done->outcome).answer;
      if (!answer) return std::unexpected(plain_error(codes::kInternalError, "task failed: " + error_as_text(answer.error())));
      return to_json(*answer);
    }
    std::unique_lock lock(sleep_mutex);
    sleeper.wait_for(lock, stop, kResultPoll, [] { return false; });
    // Nobody will read the answer of an abandoned request.
    if (stop.stop_requested()) return std::unexpected(plain_error(codes::kInternalError, "request cancelled"));
  }
}

RequestOutcome handle_tasks_cancel(const McpServer& server, const json& params) {
  auto id = task_id_param(params);
  if (!id) return std::unexpected(id.error());
  {
    std::lock_guard lock(server.tasks->mutex);
    auto& proc = server.tasks->processor;
    proc.collect();
    if (!proc.cancel(*id)) {
      if (proc.find_completed(*id)) {
        return std::unexpected(plain_error(codes::kInvalidRequest, "task already completed: " + *id));
      }
      return std::unexpected(task_not_found(*id));
    }
  }
  return task_json(*id, "cancelled");
}

}  // namespace velmora::daemon::mcp
