#include "velmora_daemon/mcp/work_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::daemon::mcp {

// A job is either queued or already given to the thread that runs it, so a
// thread woken for a job never finds it taken by someone else.
struct WorkPool::State {
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;  // given by whoever wakes the thread
    bool counted = false;       // a queued job, counted against the bound
  };

  mutable std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  std::vector<Idle*> idle;  // the most recently idle last, so cold threads are the ones that end
  std::size_t threads = 0;
  std::size_t running = 0;  // jobs running, on pool threads or entered by callers
  std::size_t max_jobs = 1;
  std::chrono::milliseconds idle_time{0};
  bool stopping = false;

  // Gives the job to an idle thread; false when none is idle. Under the lock.
  bool give_to_idle(std::function<void()>& job, bool counted) {
    if (idle.empty()) return false;
    Idle* t = idle.back();
    idle.pop_back();
    t->job = std::move(job);
    t->counted = counted;
    t->wake.notify_one();
    return true;
  }

  // Gives waiting jobs to idle threads while the bound allows; returns the
  // jobs for which new threads must be started. Under the lock.
  std::vector<std::function<void()>> start_waiting() {
    std::vector<std::function<void()>> spawn;
    while (!jobs.empty() && running < max_jobs) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      ++running;
      if (!give_to_idle(job, true)) {
        ++threads;
        spawn.push_back(std::move(job));
      }
    }
    return spawn;
  }
};

namespace {

void worker_loop(std::shared_ptr<WorkPool::State> state, std::function<void()> job, bool counted);

void start_threads(const std::shared_ptr<WorkPool::State>& state, std::vector<std::function<void()>> jobs) {
  for (auto& job : jobs) std::thread(worker_loop, state, std::move(job), true).detach();
}

void worker_loop(std::shared_ptr<WorkPool::State> state, std::function<void()> job, bool counted) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (job) {
      lock.unlock();
      job();
      job = nullptr;  // release captures before taking the lock again
      lock.lock();
      if (counted) --state->running;
    }
    if (!state->jobs.empty() && state->running < state->max_jobs) {
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
      ++state->running;
      counted = true;
      continue;
    }
    if (state->stopping) break;
    WorkPool::State::Idle me;
    state->idle.push_back(&me);
    me.wake.wait_for(lock, state->idle_time, [&] { return me.job || state->stopping; });
    if (me.job) {
      job = std::move(me.job);
      counted = me.counted;
      continue;
    }
    // Idle for the whole idle time, or the pool is going.
    state->idle.erase(std::find(state->idle.begin(), state->idle.end(), &me));
    break;
  }
  --state->threads;
}

}  // namespace

WorkPool::WorkPool(std::size_t max_jobs, std::chrono::milliseconds idle_time) : state_(std::make_shared<State>()) {
  state_->max_jobs = max_jobs == 0 ? 1 : max_jobs;
  state_->idle_time = idle_time;
}

WorkPool::~WorkPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  for (auto* t : state_->idle) t->wake.notify_one();
}

void WorkPool::submit(std::function<void()> job) {
  std::vector<std::function<void()>> spawn;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    spawn = state_->start_waiting();
  }
  start_threads(state_, std::move(spawn));
}

bool WorkPool::enter() {
  std::lock_guard lock(state_->mutex);
  if (!state_->jobs.empty() || state_->running >= state_->max_jobs) return false;
  ++state_->running;
  return true;
}

void WorkPool::leave() {
  std::vector<std::function<void()>> spawn;
  {
    std::lock_guard lock(state_->mutex);
    --state_->running;
    spawn = state_->start_waiting();
  }
  start_threads(state_, std::move(spawn));
}

void WorkPool::start_now(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->give_to_idle(job, false)) return;
    ++state_->threads;
  }
  std::thread(worker_loop, state_, std::move(job), false).detach();
}

std::size_t WorkPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t WorkPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

}  // namespace velmora::daemon::mcp
