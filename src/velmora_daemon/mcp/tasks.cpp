#include "velmora_daemon/mcp/tasks.hpp"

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

bool is_failure(const TaskOutcome& outcome) {
  return std::holds_alternative<OperationError>(outcome) || !std::get<ToolCallOutcome>(outcome).answer.has_value();
}

// What tasks/result answers for a taken entry.
RequestOutcome result_answer(const CompletedTask& done) {
  if (const auto* op = std::get_if<OperationError>(&done.outcome)) {
    return std::unexpected(plain_error(codes::kInternalError, "task execution error: " + op->text));
  }
  const auto& answer = std::get<ToolCallOutcome>(done.outcome).answer;
  if (!answer) return std::unexpected(plain_error(codes::kInternalError, "task failed: " + error_as_text(answer.error())));
  return to_json(*answer);
}

std::string_view status_text(TaskStatus s) {
  switch (s) {
    case TaskStatus::Working: return "working";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: break;
  }
  return "failed";
}

}  // namespace

struct TaskProcessor::State {
  struct Running {
    TaskDescriptor descriptor;
    std::uint64_t seq;
    std::stop_source stop;
  };
  struct Waiter {
    std::uint64_t ticket;
    ResultWaiter reply;
  };
  using Reply = std::pair<ResultWaiter, RequestOutcome>;

  mutable std::mutex mutex;
  std::unordered_map<std::string, Running> running;
  // Per id, oldest first; an id is reused only once its task has ended.
  std::unordered_map<std::string, std::deque<CompletedTask>> completed;
  std::unordered_map<std::string, std::vector<Waiter>> waiters;
  std::uint64_t next_seq = 0;
  std::uint64_t next_ticket = 1;

  // Removes and returns the oldest completed entry with the id.
  std::optional<CompletedTask> take(const std::string& id) {
    auto it = completed.find(id);
    if (it == completed.end()) return std::nullopt;
    CompletedTask out = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) completed.erase(it);
    return out;
  }

  // Moves a running task to the completed list and hands the entry to the
  // first waiter; the others find it gone. The replies are made by the
  // caller once the lock is released.
  std::vector<Reply> finish(std::unordered_map<std::string, Running>::iterator it, TaskOutcome outcome) {
    const std::string id = it->first;
    completed[id].push_back(CompletedTask{std::move(it->second.descriptor), std::move(outcome)});
    running.erase(it);
    std::vector<Reply> replies;
    auto w = waiters.find(id);
    if (w == waiters.end()) return replies;
    for (auto& waiter : w->second) {
      std::optional<CompletedTask> done = take(id);
      replies.emplace_back(std::move(waiter.reply),
                           done ? result_answer(*done) : RequestOutcome(std::unexpected(task_not_found(id))));
    }
    waiters.erase(w);
    return replies;
  }
};

namespace {
void send_replies(std::vector<TaskProcessor::State::Reply> replies) {
  for (auto& [reply, outcome] : replies) {
    try {
      reply(std::move(outcome));
    } catch (const std::exception& e) {
      VLOG_ERROR(kTarget, "a task result reply failed", log::disp("error", e.what()));
    }
  }
}
}  // namespace

TaskProcessor::TaskProcessor(std::shared_ptr<WorkPool> pool)
    : pool_(std::move(pool)), state_(std::make_shared<State>()) {}

std::expected<void, std::string> TaskProcessor::submit(TaskDescriptor descriptor, Work work) {
  const std::string id = descriptor.task_id;
  std::lock_guard lock(state_->mutex);
  if (state_->running.contains(id)) return std::unexpected("a task with id " + id + " is already running");
  const std::uint64_t seq = state_->next_seq++;
  State::Running running{std::move(descriptor), seq, std::stop_source{}};
  auto token = running.stop.get_token();
  state_->running.emplace(id, std::move(running));
  // The pool only queues under its own lock, so submitting here keeps the
  // task visible as running before its work can end.
  pool_->submit([state = state_, id, seq, work = std::move(work), token]() mutable {
    TaskOutcome outcome;
    try {
      outcome = work(token);
    } catch (const std::exception& e) {
      outcome = OperationError{std::string("Task error: ") + e.what()};
    } catch (...) {
      outcome = OperationError{"Task error: unknown failure"};
    }
    std::vector<State::Reply> replies;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->running.find(id);
      // Work that was cancelled (or whose id was reused since) finds no
      // match and its outcome is dropped.
      if (it == state->running.end() || it->second.seq != seq) return;
      replies = state->finish(it, std::move(outcome));
    }
    send_replies(std::move(replies));
  });
  return {};
}

std::vector<std::string> TaskProcessor::running_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  ids.reserve(state_->running.size());
  for (const auto& [id, _] : state_->running) ids.push_back(id);
  return ids;
}

std::size_t TaskProcessor::waiting() const { return pool_->queued(); }

std::size_t TaskProcessor::result_waits() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [_, list] : state_->waiters) n += list.size();
  return n;
}

std::optional<TaskStatus> TaskProcessor::status(std::string_view id) const {
  const std::string key(id);
  std::lock_guard lock(state_->mutex);
  if (state_->running.contains(key)) return TaskStatus::Working;
  auto it = state_->completed.find(key);
  if (it == state_->completed.end()) return std::nullopt;
  return is_failure(it->second.back().outcome) ? TaskStatus::Failed : TaskStatus::Completed;
}

std::variant<RequestOutcome, PendingResult> TaskProcessor::await_result(std::string_view id, ResultWaiter waiter) {
  const std::string key(id);
  std::lock_guard lock(state_->mutex);
  if (auto done = state_->take(key)) return result_answer(*done);
  if (!state_->running.contains(key)) return RequestOutcome(std::unexpected(task_not_found(key)));
  const std::uint64_t ticket = state_->next_ticket++;
  state_->waiters[key].push_back(State::Waiter{ticket, std::move(waiter)});
  return PendingResult{key, ticket};
}

bool TaskProcessor::withdraw(const PendingResult& pending) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->waiters.find(pending.task_id);
  if (it == state_->waiters.end()) return false;
  auto& list = it->second;
  for (auto w = list.begin(); w != list.end(); ++w) {
    if (w->ticket == pending.ticket) {
      list.erase(w);
      if (list.empty()) state_->waiters.erase(it);
      return true;
    }
  }
  return false;
}

RequestOutcome TaskProcessor::cancel(std::string_view id) {
  const std::string key(id);
  std::vector<State::Reply> replies;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->running.find(key);
    if (it == state_->running.end()) {
      if (state_->completed.contains(key)) {
        return std::unexpected(plain_error(codes::kInvalidRequest, "task already completed: " + key));
      }
      return std::unexpected(task_not_found(key));
    }
    it->second.stop.request_stop();
    replies = state_->finish(it, OperationError{std::string(kCancelledText)});
  }
  send_replies(std::move(replies));
  return task_json(key, "cancelled");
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
  auto submitted = server->tasks->submit(std::move(descriptor), std::move(work));
  if (!submitted) return std::unexpected(plain_error(codes::kInternalError, "failed to enqueue task: " + submitted.error()));
  return json{{"task", task_json(id, "working", "Task accepted")}};
}

RequestOutcome handle_tasks_list(const McpServer& server) {
  json tasks = json::array();
  for (const auto& id : server.tasks->running_ids()) tasks.push_back(task_json(id, "working"));
  return json{{"tasks", std::move(tasks)}};
}

RequestOutcome handle_tasks_get(const McpServer& server, const json& params) {
  auto id = task_id_param(params);
  if (!id) return std::unexpected(id.error());
  auto status = server.tasks->status(*id);
  if (!status) return std::unexpected(task_not_found(*id));
  return task_json(*id, status_text(*status));
}

std::variant<RequestOutcome, PendingResult> await_tasks_result(const McpServer& server, const json& params,
                                                               ResultWaiter reply) {
  auto id = task_id_param(params);
  if (!id) return RequestOutcome(std::unexpected(id.error()));
  return server.tasks->await_result(*id, std::move(reply));
}

RequestOutcome handle_tasks_result(const McpServer& server, const json& params, std::stop_token stop) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<RequestOutcome> answer;
  };
  auto slot = std::make_shared<Slot>();
  auto now = await_tasks_result(server, params, [slot](RequestOutcome answer) {
    {
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(answer);
    }
    slot->ready.notify_all();
  });
  if (auto* answer = std::get_if<RequestOutcome>(&now)) return std::move(*answer);
  const auto& pending = std::get<PendingResult>(now);
  std::unique_lock lock(slot->mutex);
  slot->ready.wait(lock, stop, [&] { return slot->answer.has_value(); });
  if (!slot->answer) {
    lock.unlock();
    // Nobody will read the answer of an abandoned request.
    if (server.tasks->withdraw(pending)) return std::unexpected(plain_error(codes::kInternalError, "request cancelled"));
    lock.lock();
    slot->ready.wait(lock, [&] { return slot->answer.has_value(); });
  }
  return std::move(*slot->answer);
}

RequestOutcome handle_tasks_cancel(const McpServer& server, const json& params) {
  auto id = task_id_param(params);
  if (!id) return std::unexpected(id.error());
  return server.tasks->cancel(*id);
}

}  // namespace velmora::daemon::mcp
