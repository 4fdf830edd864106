#include "velmora_common/cpu_pool.hpp"

#include <algorithm>
#include <chrono>

namespace velmora::common {

CpuPool::CpuPool(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this](std::stop_token stop) { worker_loop(stop); });
}

CpuPool::~CpuPool() {
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
  workers_.clear();
}

CpuPool& CpuPool::shared() {
  static CpuPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

void CpuPool::run(Job& job, std::size_t slot) {
  std::size_t mine = 0;
  for (std::size_t i = job.next.fetch_add(1); i < job.n; i = job.next.fetch_add(1)) {
    // A throw stays on the worker no further than this: the caller rethrows
    // it once the loop is done, and the calls left are skipped.
    if (!job.failed.load(std::memory_order_relaxed)) {
      try {
        job.call(job.fn, i, slot);
      } catch (...) {
        if (!job.failed.exchange(true)) job.error = std::current_exception();
      }
    }
    ++mine;
  }
  if (mine > 0 && job.done.fetch_add(mine) + mine == job.n) job.done.notify_all();
}

void CpuPool::wait_done(Job& job) {
  // The last helpers finish within microseconds as a rule: look before sleeping.
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  while (job.done.load() != job.n && std::chrono::steady_clock::now() < spin_until) std::this_thread::yield();
  for (std::size_t d = job.done.load(); d != job.n; d = job.done.load()) job.done.wait(d);
}

// A watching worker joins the posted loop, if any and if it still has room.
bool CpuPool::try_posted() {
  inside_posted_.fetch_add(1);
  Job* job = posted_.load();
  const bool joined = job != nullptr && job->fast_slots.fetch_sub(1) > 0;
  if (joined) help(*job);
  inside_posted_.fetch_sub(1);
  return joined;
}

bool CpuPool::run_posted(Job& job, std::size_t helpers) {
  if (posting_.exchange(true, std::memory_order_acquire)) return false;
  job.fast_slots = static_cast<std::ptrdiff_t>(helpers);
  posted_.store(&job);
  if (watching_.load() < helpers) {
    // Wake the sleeping workers too; taking the lock first means none is
    // between its look at `posts_` and its sleep.
    {
      std::lock_guard lock(mutex_);
      posts_.fetch_add(1);
    }
    wake_.notify_all();
  }
  run(job, 0);
  wait_done(job);
  // No worker may still hold the job when it leaves the caller's frame: one
  // that counted itself in after this store finds posted_ empty.
  posted_.store(nullptr);
  while (inside_posted_.load() != 0) std::this_thread::yield();
  posting_.store(false, std::memory_order_release);
  return true;
}

void CpuPool::worker_loop(std::stop_token stop) {
  constexpr auto kSpin = std::chrono::microseconds(200);
  for (;;) {
    std::shared_ptr<Job> job;
    auto spin_until = std::chrono::steady_clock::now() + kSpin;
    watching_.fetch_add(1);
    while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < spin_until &&
           !stop.stop_requested()) {
      if (posted_.load(std::memory_order_relaxed) != nullptr && try_posted()) {
        spin_until = std::chrono::steady_clock::now() + kSpin;
        continue;
      }
      std::this_thread::yield();
    }
    watching_.fetch_sub(1);
    {
      std::unique_lock lock(mutex_);
      const std::uint64_t seen = posts_.load();
      ++sleepers_;
      const bool woken = wake_.wait(lock, stop, [&] { return !queue_.empty() || posts_.load() != seen; });
      --sleepers_;
      if (!woken) return;
      // Loops whose every index is taken need no helper: their callers finish them.
      while (!queue_.empty() && queue_.front()->next.load(std::memory_order_relaxed) >= queue_.front()->n) {
        queue_.pop_front();
        --queued_;
      }
      if (queue_.empty()) {
        lock.unlock();
        (void)try_posted();
        continue;
      }
      job = queue_.front();
      if (--job->helper_slots == 0) {
        queue_.pop_front();
        --queued_;
      }
    }
    help(*job);
  }
}

void CpuPool::start(std::size_t n, std::size_t max_threads, const void* fn,
                    void (*call)(const void*, std::size_t, std::size_t)) {
  if (n == 0) return;
  if (max_threads == 0) max_threads = concurrency();
  const std::size_t helpers = std::min({max_threads, concurrency(), n}) - 1;
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) call(fn, i, 0);
    return;
  }
  {
    Job job;
    job.fn = fn;
    job.call = call;
    job.n = n;
    if (run_posted(job, helpers)) {
      if (job.error) std::rethrow_exception(job.error);
      return;
    }
  }
  auto job = std::make_shared<Job>();
  job->fn = fn;
  job->call = call;
  job->n = n;
  job->helper_slots = helpers;
  std::size_t sleeping;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(job);
    ++queued_;
    sleeping = sleepers_;
  }
  // Watching workers see the queue themselves, and one on its way to sleep
  // takes the lock after the push and finds the job: only sleepers need a wake.
  for (std::size_t i = 0; i < std::min(helpers, sleeping); ++i) wake_.notify_one();
  run(*job, 0);
  // Helpers that arrive after the loop ran dry find nothing left to do.
  wait_done(*job);
  // A helper slot may still be queued when the caller finished everything
  // alone; drop it so no worker picks up a finished job.
  {
    std::lock_guard lock(mutex_);
    queued_ -= std::erase(queue_, job);
  }
  if (job->error) std::rethrow_exception(job->error);
}

void CpuPool::parallel_for(std::size_t n, std::size_t max_threads, const std::function<void(std::size_t)>& fn) {
  start(n, max_threads, &fn, [](const void* f, std::size_t i, std::size_t) {
    (*static_cast<const std::function<void(std::size_t)>*>(f))(i);
  });
}

void CpuPool::parallel_for(std::size_t n, std::size_t max_threads,
                           const std::function<void(std::size_t, std::size_t)>& fn) {
  start(n, max_threads, &fn, [](const void* f, std::size_t i, std::size_t slot) {
    (*static_cast<const std::function<void(std::size_t, std::size_t)>*>(f))(i, slot);
  });
}

}  // namespace velmora::common
