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
// thread woken for a job never finds it taken by someone else. New threads
// start one at a time, each started by the one before it: the submitter
// (the event loop, for tool calls) pays for one thread start at most, never
// for a burst of them.
struct WorkPool::State {
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;  // given by whoever wakes the thread
  };

  mutable std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  std::vector<Idle*> idle;  // the most recently idle last, so cold threads are the ones that end
  std::size_t threads = 0;
  std::size_t running = 0;  // jobs running
  std::size_t max_jobs = 1;
  std::chrono::milliseconds idle_time{0};
  bool starting = false;  // a thread has been started and has not taken its first job yet
  bool stopping = false;

  // Gives waiting jobs to idle threads while the bound allows; true when a
  // new thread should be started for the rest (counted already). Under the
  // lock.
  bool dispatch() {
    while (!jobs.empty() && running < max_jobs && !idle.empty()) {
      Idle* t = idle.back();
      idle.pop_back();
      t->job = std::move(jobs.front());
      jobs.pop_front();
      ++running;
      t->wake.notify_one();
    }
    if (jobs.empty() || running >= max_jobs || starting) return false;
    starting = true;
    ++threads;
    return true;
  }
};

namespace {

void worker_loop(std::shared_ptr<WorkPool::State> state);

void start_thread(const std::shared_ptr<WorkPool::State>& state) { std::thread(worker_loop, state).detach(); }

void worker_loop(std::shared_ptr<WorkPool::State> state) {
  std::unique_lock lock(state->mutex);
  state->starting = false;
  std::function<void()> job;
  for (;;) {
    if (!job && !state->jobs.empty() && state->running < state->max_jobs) {
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
      ++state->running;
    }
    if (job) {
      // More waiting than threads at them: the next thread starts while this one works.
      const bool more = state->dispatch();
      lock.unlock();
      if (more) start_thread(state);
      job();
      job = nullptr;  // release captures before taking the lock again
      lock.lock();
      --state->running;
      continue;
    }
    if (state->stopping) break;
    WorkPool::State::Idle me;
    state->idle.push_back(&me);
    me.wake.wait_for(lock, state->idle_time, [&] { return me.job || state->stopping; });
    if (me.job) {
      job = std::move(me.job);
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
  std::vector<std::function<void()>> jobs;
  jobs.push_back(std::move(job));
  submit_all(std::move(jobs));
}

void WorkPool::submit_all(std::vector<std::function<void()>> jobs) {
  bool more = false;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& job : jobs) state_->jobs.push_back(std::move(job));
    more = state_->dispatch();
  }
  if (more) start_thread(state_);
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
