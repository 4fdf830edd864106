#include "velmora_common/blocking_pool.hpp"

#include "velmora_common/log.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::common {

// A job is either queued or already given to the thread that runs it, so a
// thread woken for a job never finds it taken by someone else. New threads
// start one at a time, each started by the one before it: the submitter
// (the event loop, for tool calls) pays for one thread start at most, never
// for a burst of them. Idle threads are woken much the same way: the
// submitter wakes at most kSubmitterWakes, and each thread that takes a job
// wakes up to kWorkerWakes more while jobs wait, so a burst of hundreds costs
// the submitter a few wake-ups rather than one a job, while a small batch
// starts at once.
// Threads are woken after the lock is let go, so a woken thread does not wait
// at once for the lock its waker still holds.
constexpr std::size_t kSubmitterWakes = 16;
constexpr std::size_t kWorkerWakes = 2;

struct BlockingPool::State {
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;  // given by whoever wakes the thread
  };
  // Shared with the waker, which wakes the thread after letting the lock go.
  using IdlePtr = std::shared_ptr<Idle>;

  mutable std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  std::vector<IdlePtr> idle;  // the most recently idle last, so cold threads are the ones that end
  std::size_t threads = 0;
  std::size_t running = 0;  // jobs running
  std::size_t max_jobs = 1;
  std::chrono::milliseconds idle_time{0};
  bool starting = false;  // a thread has been started and has not taken its first job yet
  bool stopping = false;

  // Gives waiting jobs to at most `wake` idle threads while the bound
  // allows, adding them to `woken`; true when a new thread should be started
  // for the rest (counted already): never while idle threads are left, whom
  // the woken wake in turn. Under the lock.
  bool dispatch(std::vector<IdlePtr>& woken, std::size_t wake) {
    while (!jobs.empty() && running < max_jobs && !idle.empty() && woken.size() < wake) {
      IdlePtr t = std::move(idle.back());
      idle.pop_back();
      t->job = std::move(jobs.front());
      jobs.pop_front();
      ++running;
      woken.push_back(std::move(t));
    }
    if (jobs.empty() || running >= max_jobs || starting || !idle.empty()) return false;
    starting = true;
    ++threads;
    return true;
  }
};

namespace {

void worker_loop(std::shared_ptr<BlockingPool::State> state);

// Jobs catch what they can answer themselves; anything that still leaves
// one is logged here, so it neither ends the process nor the thread.
void run_guarded(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    VLOG_ERROR("velmora_common", "a pool job failed", log::disp("error", e.what()));
  } catch (...) {
    VLOG_ERROR("velmora_common", "a pool job failed", log::disp("error", "unknown exception"));
  }
}

// A thread that cannot be made (the process is at its limit) leaves the
// jobs waiting for the next submission to try again.
void start_thread(const std::shared_ptr<BlockingPool::State>& state) {
  try {
    std::thread(worker_loop, state).detach();
  } catch (const std::system_error& e) {
    VLOG_ERROR("velmora_common", "could not start a pool thread", log::disp("error", e.what()));
    std::lock_guard lock(state->mutex);
    --state->threads;
    state->starting = false;
  }
}

void wake(std::vector<BlockingPool::State::IdlePtr>& woken) {
  for (auto& t : woken) t->wake.notify_one();
  woken.clear();
}

void worker_loop(std::shared_ptr<BlockingPool::State> state) {
  auto me = std::make_shared<BlockingPool::State::Idle>();
  std::vector<BlockingPool::State::IdlePtr> woken;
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
      const bool more = state->dispatch(woken, kWorkerWakes);
      lock.unlock();
      wake(woken);
      if (more) start_thread(state);
      run_guarded(job);
      job = nullptr;  // release captures before taking the lock again
      lock.lock();
      --state->running;
      continue;
    }
    if (state->stopping) break;
    state->idle.push_back(me);
    me->wake.wait_for(lock, state->idle_time, [&] { return me->job || state->stopping; });
    if (me->job) {
      job = std::move(me->job);
      me->job = nullptr;
      continue;
    }
    // Idle for the whole idle time, or the pool is going.
    state->idle.erase(std::find(state->idle.begin(), state->idle.end(), me));
    break;
  }
  --state->threads;
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_jobs, std::chrono::milliseconds idle_time) : state_(std::make_shared<State>()) {
  state_->max_jobs = max_jobs == 0 ? 1 : max_jobs;
  state_->idle_time = idle_time;
}

BlockingPool::~BlockingPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  for (auto& t : state_->idle) t->wake.notify_one();
}

void BlockingPool::submit(std::function<void()> job) {
  std::vector<std::function<void()>> jobs;
  jobs.push_back(std::move(job));
  submit_all(std::move(jobs));
}

void BlockingPool::submit_all(std::vector<std::function<void()>> jobs) {
  bool more = false;
  std::vector<State::IdlePtr> woken;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& job : jobs) state_->jobs.push_back(std::move(job));
    more = state_->dispatch(woken, kSubmitterWakes);
  }
  wake(woken);
  if (more) start_thread(state_);
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

}  // namespace velmora::common
