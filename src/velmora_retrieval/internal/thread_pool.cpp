/*
 * Shares one call's chunks between fixed worker threads and the calling thread by letting them
 * draw chunk numbers from an atomic counter. run queues a Job under mu_, bumps epoch_ and starts
 * on the job itself, while workers take the front job that still has unclaimed chunks. A worker
 * that finds none watches epoch_ as it spins, then sleeps on wake_ until the epoch moves or stop_
 * is set. run returns once the job's done count reaches its chunk count.
 */
#include "velmora_retrieval/internal/thread_pool.hpp"

#include <algorithm>
#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_PAUSE() _mm_pause()
#else
#define VELMORA_PAUSE() std::this_thread::yield()
#endif

namespace velmora::retrieval::internal {
namespace {
thread_local bool t_in_pool = false;
// Pause rounds an idle thread spins before it blocks (some tens of microseconds).
constexpr int kSpinRounds = 4000;
}

struct ThreadPool::Job {
  // Borrowed from run's caller. A worker that arrives late draws a number past the end and never
  // follows this pointer.
  const std::function<void(std::size_t, std::size_t)>* fn = nullptr;
  std::size_t chunks = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mu;
  std::condition_variable finished;
};

ThreadPool::ThreadPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this, i] { worker_loop(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool([] {
    unsigned hw = std::thread::hardware_concurrency();
    return hw > 1 ? static_cast<std::size_t>(hw - 1) : std::size_t{0};
  }());
  return pool;
}

void ThreadPool::work_on(Job& job, std::size_t participant) {
  for (;;) {
    std::size_t c = job.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= job.chunks) return;
    (*job.fn)(c, participant);
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.chunks) {
      // Taking the lock keeps this notify from falling between the waiter's check of done and its
      // sleep, where it would be lost.
      std::lock_guard lock(job.mu);
      job.finished.notify_all();
    }
  }
}

void ThreadPool::run(std::size_t chunks, const std::function<void(std::size_t, std::size_t)>& fn) {
  if (chunks == 0) return;
  if (chunks == 1 || threads_.empty() || t_in_pool) {
    for (std::size_t c = 0; c < chunks; ++c) fn(c, 0);
    return;
  }
  // Shared ownership, because a worker can still hold the job when run returns.
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->chunks = chunks;
  bool sleepers;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(job);
    epoch_.fetch_add(1, std::memory_order_release);
    // Read under the lock of the epoch bump: a worker not yet counted here will see the new epoch
    // before it waits.
    sleepers = sleepers_ > 0;
  }
  if (sleepers) wake_.notify_all();
  work_on(*job, 0);
  for (int i = 0; i < kSpinRounds && job->done.load(std::memory_order_acquire) != chunks; ++i) VELMORA_PAUSE();
  if (job->done.load(std::memory_order_acquire) != chunks) {
    std::unique_lock lock(job->mu);
    job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == chunks; });
  }
  std::lock_guard lock(mu_);
  auto it = std::find(queue_.begin(), queue_.end(), job);
  if (it != queue_.end()) queue_.erase(it);
}

// The oldest job with unclaimed chunks; drops fully claimed ones (their
// owners wait on the job itself, not on the queue).
std::shared_ptr<ThreadPool::Job> ThreadPool::take_job() {
  while (!queue_.empty()) {
    auto job = queue_.front();
    if (job->next.load(std::memory_order_relaxed) < job->chunks) return job;
    queue_.pop_front();
  }
  return nullptr;
}

void ThreadPool::worker_loop(std::size_t index) {
  t_in_pool = true;
  for (;;) {
    std::uint64_t seen;
    {
      std::unique_lock lock(mu_);
      if (stop_) return;
      // Read under the same lock as the queue, so a job added after take_job finds nothing must
      // change the epoch.
      seen = epoch_.load(std::memory_order_relaxed);
      if (auto job = take_job()) {
        lock.unlock();
        work_on(*job, index + 1);
        continue;
      }
    }
    int spin = 0;
    while (spin < kSpinRounds && epoch_.load(std::memory_order_acquire) == seen) {
      VELMORA_PAUSE();
      ++spin;
    }
    if (spin < kSpinRounds) continue;
    std::unique_lock lock(mu_);
    ++sleepers_;
    wake_.wait(lock, [&] { return stop_ || epoch_.load(std::memory_order_relaxed) != seen; });
    --sleepers_;
  }
}

}  // namespace velmora::retrieval::internal
