#include "velmora_daemon/mcp/work_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::daemon::mcp {

struct WorkPool::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 1;
  std::chrono::milliseconds idle_time{0};
  bool stopping = false;
};

namespace {

void worker_loop(std::shared_ptr<WorkPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->jobs.empty() && !state->stopping) {
      ++state->idle;
      const bool woken =
          state->wake.wait_for(lock, state->idle_time, [&] { return !state->jobs.empty() || state->stopping; });
      --state->idle;
      if (!woken) break;  // idle for the whole idle time
    }
    if (state->jobs.empty()) break;  // stopping and drained
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
  --state->threads;
}

}  // namespace

WorkPool::WorkPool(std::size_t max_threads, std::chrono::milliseconds idle_time) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_time = idle_time;
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

void WorkPool::submit(std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // Idle threads that have not woken yet are already promised to earlier
    // jobs, so compare against the queue, not against "any idle thread".
    if (state_->jobs.size() > state_->idle && state_->threads < state_->max_threads) {
      ++state_->threads;
      spawn = true;
    }
  }
  if (spawn) {
    std::thread(worker_loop, state_).detach();
  } else {
    state_->wake.notify_one();
  }
}

bool WorkPool::submit_if_free(std::function<void()>& job) {
  bool spawn = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->jobs.size() < state_->idle) {
      state_->jobs.push_back(std::move(job));
    } else if (state_->threads < state_->max_threads) {
      state_->jobs.push_back(std::move(job));
      ++state_->threads;
      spawn = true;
    } else {
      return false;
    }
  }
  if (spawn) {
    std::thread(worker_loop, state_).detach();
  } else {
    state_->wake.notify_one();
  }
  return true;
}

bool WorkPool::has_room() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size() < state_->idle || state_->threads < state_->max_threads;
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
