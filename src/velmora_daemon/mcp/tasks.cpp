#include "velmora_daemon/mcp/tasks.hpp"

#include <exception>

#include "velmora_common/log.hpp"
#include "velmora_common/time.hpp"
#include "velmora_daemon/mcp/json_text.hpp"
#include "velmora_daemon/mcp/router.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;

namespace {
constexpr std::string_view kTarget = "velmora_daemon::mcp";

McpError task_not_found(std::string_view id) {
  return plain_error(codes::kResourceNotFound, "task not found: " + std::string(id));
}

std::expected<std::string, McpError> task_id_param(const std::optional<std::string>& task_id) {
  if (task_id) return *task_id;
  return std::unexpected(plain_error(codes::kInvalidParams, "invalid params: `taskId` must be a string"));
}

// "code: message" and the data's JSON text in parentheses when there is any.
// Appended piece by piece: GCC 12's -Wrestrict misreads the chain of
// operator+ on temporaries at -O2.
std::string error_as_text(const McpError& e) {
  std::string s = std::to_string(e.code);
  s += ": ";
  s += e.message;
  if (e.data) {
    s += '(';
    s += write_json_text(*e.data).value_or("null");
    s += ')';
  }
  return s;
}

// What tasks/result will answer for an outcome, made once as the task ends.
ResultText answer_of(const TaskOutcome& outcome) {
  if (const auto* op = std::get_if<OperationError>(&outcome)) {
    return std::unexpected(plain_error(codes::kInternalError, "task execution error: " + op->text));
  }
  const auto& answer = std::get<ToolCallOutcome>(outcome).answer;
  if (!answer)
    return std::unexpected(plain_error(codes::kInternalError, "task failed: " + error_as_text(answer.error())));
  auto text = write_json_text(to_json(*answer));
  if (!text) return std::unexpected(plain_error(codes::kInternalError, "serialize response: " + text.error()));
  return std::move(*text);
}

CompletedTask completed_of(const TaskOutcome& outcome) {
  const bool failed =
      std::holds_alternative<OperationError>(outcome) || !std::get<ToolCallOutcome>(outcome).answer.has_value();
  return CompletedTask{failed, answer_of(outcome)};
}

// What an outcome and its entry hold, roughly: its text and the tables' room.
constexpr std::size_t kEntryBytes = 256;
std::size_t bytes_of(const CompletedTask& done) {
  return kEntryBytes + (done.answer ? done.answer->size() : done.answer.error().message.size());
}

std::string_view status_text(TaskStatus s) {
  switch (s) {
    case TaskStatus::Working:
      return "working";
    case TaskStatus::Completed:
      return "completed";
    case TaskStatus::Failed:
      break;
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
    ResultWaiter wake;
  };

  mutable std::mutex mutex;
  std::unordered_map<std::string, Running> running;
  // Per id, oldest first; an id is reused only once its task has ended, so
  // almost every id holds one entry.
  std::unordered_map<std::string, std::vector<CompletedTask>> completed;
  std::unordered_map<std::string, std::vector<Waiter>> waiters;
  std::uint64_t next_seq = 0;
  std::uint64_t next_ticket = 1;

  // Removes and returns the oldest completed entry with the id.
  std::optional<CompletedTask> take(const std::string& id) {
    auto it = completed.find(id);
    if (it == completed.end()) return std::nullopt;
    CompletedTask out = std::move(it->second.front());
    it->second.erase(it->second.begin());
    if (it->second.empty()) completed.erase(it);
    return out;
  }

  // Nothing is running or kept: the tables give their room back too, which
  // a burst of tasks grew. True then.
  bool emptied() {
    if (!running.empty() || !completed.empty()) return false;
    completed = {};
    waiters = {};
    running = {};
    return true;
  }

  // Moves a running task to the completed list and returns the wakes of its
  // waiters, which the caller calls once the lock is let go.
  std::vector<ResultWaiter> finish(std::unordered_map<std::string, Running>::iterator it, CompletedTask done) {
    const std::string id = it->first;
    completed[id].push_back(std::move(done));
    running.erase(it);
    std::vector<ResultWaiter> wakes;
    auto w = waiters.find(id);
    if (w == waiters.end()) return wakes;
    for (auto& waiter : w->second) wakes.push_back(std::move(waiter.wake));
    waiters.erase(w);
    return wakes;
  }
};

namespace {

void wake_all(std::vector<ResultWaiter> wakes) {
  for (auto& wake : wakes) {
    try {
      wake();
    } catch (const std::exception& e) {
      VLOG_ERROR(kTarget, "waking a task result wait failed", log::disp("error", e.what()));
    }
  }
}

}  // namespace

TaskProcessor::TaskProcessor(std::shared_ptr<common::BlockingPool> pool, std::shared_ptr<MemoryReturn> memory)
    : pool_(std::move(pool)), memory_(std::move(memory)), state_(std::make_shared<State>()) {}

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
    // A task cancelled while it waited for a thread never runs; its request
    // goes at once.
    if (token.stop_requested()) {
      work = nullptr;
      return;
    }
    // Nothing thrown here may leave the job: the pool's thread would end the
    // process. A failure is the task's outcome, and logged.
    CompletedTask done;
    try {
      TaskOutcome outcome = work(token);
      work = nullptr;  // the request it holds goes before the answer is kept
      done = completed_of(outcome);
    } catch (const std::exception& e) {
      VLOG_ERROR(kTarget, "a task's work failed", log::disp("task_id", id), log::disp("error", e.what()));
      done = completed_of(OperationError{std::string("Task error: ") + e.what()});
    } catch (...) {
      VLOG_ERROR(kTarget, "a task's work failed", log::disp("task_id", id), log::disp("error", "unknown exception"));
      done = completed_of(OperationError{"Task error: unknown failure"});
    }
    std::vector<ResultWaiter> wakes;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->running.find(id);
      // Work that was cancelled (or whose id was reused since) finds no
      // match and its outcome is dropped.
      if (it == state->running.end() || it->second.seq != seq) return;
      wakes = state->finish(it, std::move(done));
    }
    wake_all(std::move(wakes));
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
  return it->second.back().failed ? TaskStatus::Failed : TaskStatus::Completed;
}

std::variant<ResultText, PendingResult> TaskProcessor::await_result(std::string_view id, ResultWaiter waiter) {
  const std::string key(id);
  std::optional<CompletedTask> done;
  bool idle = false;
  {
    std::lock_guard lock(state_->mutex);
    done = state_->take(key);
    if (!done) {
      if (!state_->running.contains(key)) return ResultText(std::unexpected(task_not_found(key)));
      const std::uint64_t ticket = state_->next_ticket++;
      state_->waiters[key].push_back(State::Waiter{ticket, std::move(waiter)});
      return PendingResult{key, ticket};
    }
    idle = state_->emptied();
  }
  if (memory_) memory_->let_go(bytes_of(*done), idle);
  return std::move(done->answer);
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
  std::vector<ResultWaiter> wakes;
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
    wakes = state_->finish(it, completed_of(OperationError{std::string(kCancelledText)}));
  }
  wake_all(std::move(wakes));
  return task_json(key, "cancelled");
}

void TaskProcessor::cancel_all() {
  std::vector<ResultWaiter> wakes;
  {
    std::lock_guard lock(state_->mutex);
    while (!state_->running.empty()) {
      auto it = state_->running.begin();
      it->second.stop.request_stop();
      auto more = state_->finish(it, completed_of(OperationError{std::string(kCancelledText)}));
      for (auto& w : more) wakes.push_back(std::move(w));
    }
  }
  wake_all(std::move(wakes));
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

namespace {

RequestOutcome submit_task(const McpServer& server, const std::string& id, std::string tool_name,
                           TaskProcessor::Work work) {
  VLOG_INFO(kTarget, "Enqueueing task for tool call: " + tool_name);
  auto submitted = server.tasks->submit(TaskDescriptor{id, std::move(tool_name)}, std::move(work));
  if (!submitted)
    return std::unexpected(plain_error(codes::kInternalError, "failed to enqueue task: " + submitted.error()));
  return json{{"task", task_json(id, "working", "Task accepted")}};
}

}  // namespace

// The work runs once, so it may give its request away to the call.
RequestOutcome enqueue_tool_call_task(const std::shared_ptr<const McpServer>& server, const LineClass& request,
                                      CallInput input, const RequestContext& ctx, std::shared_ptr<const void> hold) {
  const std::string id = task_id_of(request.id);
  std::string tool = request.tool_name.value_or(std::string());
  auto work = [server, input = std::move(input), ctx, id, tool,
               hold = std::move(hold)](std::stop_token stop) mutable -> TaskOutcome {
    auto arguments = read_call_arguments(input);
    // The loop's quick look took the line, so this reading does too.
    if (!arguments) return OperationError{"Task error: the request does not read: " + arguments.error()};
    RequestContext task_ctx = ctx;
    task_ctx.stop = std::move(stop);
    return ToolCallOutcome{
        id, call_tool_route(CallContext{server, std::move(task_ctx), tool, std::move(*arguments), true})};
  };
  return submit_task(*server, id, std::move(tool), std::move(work));
}

std::optional<McpError> task_mode_refusal(const McpServer& server, std::string_view tool_name, bool task) {
  const ToolDescriptor* d = get_tool(server, tool_name);
  if (!d) return std::nullopt;
  const TaskSupport support = task_support_of(*d);
  if (support == TaskSupport::Required && !task) {
    return plain_error(codes::kMethodNotFound, "Tool requires task-based invocation");
  }
  if (support == TaskSupport::Forbidden && task) {
    return plain_error(codes::kInvalidParams, "Tool does not support task-based invocation");
  }
  return std::nullopt;
}

RequestOutcome handle_tasks_list(const McpServer& server) {
  json tasks = json::array();
  for (const auto& id : server.tasks->running_ids()) tasks.push_back(task_json(id, "working"));
  return json{{"tasks", std::move(tasks)}};
}

RequestOutcome handle_tasks_get(const McpServer& server, const std::optional<std::string>& task_id) {
  auto id = task_id_param(task_id);
  if (!id) return std::unexpected(id.error());
  auto status = server.tasks->status(*id);
  if (!status) return std::unexpected(task_not_found(*id));
  return task_json(*id, status_text(*status));
}

std::variant<ResultText, PendingResult> await_tasks_result(const McpServer& server,
                                                           const std::optional<std::string>& task_id,
                                                           ResultWaiter wake) {
  auto id = task_id_param(task_id);
  if (!id) return ResultText(std::unexpected(id.error()));
  return server.tasks->await_result(*id, std::move(wake));
}

RequestOutcome handle_tasks_cancel(const McpServer& server, const std::optional<std::string>& task_id) {
  auto id = task_id_param(task_id);
  if (!id) return std::unexpected(id.error());
  return server.tasks->cancel(*id);
}

}  // namespace velmora::daemon::mcp
