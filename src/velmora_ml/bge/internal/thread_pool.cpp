#include "velmora_ml/bge/internal/thread_pool.hpp"

#include <algorithm>
#include <chrono>

namespace velmora::ml::bge {

ThreadPool::ThreadPool(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i)
    workers_.emplace_back([this](std::stop_token stop) { worker_loop(stop); });
}

ThreadPool::~ThreadPool() {
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
  workers_.clear();
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

void ThreadPool::run(Job& job) {
  std::size_t mine = 0;
  for (std::size_t i = job.next.fetch_add(1); i < job.n; i = job.next.fetch_add(1)) {
    (*job.fn)(i);
    ++mine;
  }
  if (mine > 0 && job.done.fetch_add(mine) + mine == job.n) job.done.notify_all();
}

void ThreadPool::worker_loop(std::stop_token stop) {
  constexpr auto kSpin = std::chrono::microseconds(200);
  for (;;) {
    std::shared_ptr<Job> job;
    const auto spin_until = std::chrono::steady_clock::now() + kSpin;
    while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < spin_until &&
           !stop.stop_requested())
      std::this_thread::yield();
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = queue_.front();
      if (--job->helper_slots == 0) {
        queue_.pop_front();
        --queued_;
      }
    }
    run(*job);
  }
}

void ThreadPool::parallel_for(std::size_t n, std::size_t max_threads, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (max_threads == 0) max_threads = concurrency();
  std::size_t helpers = std::min({max_threads, concurrency(), n}) - 1;
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->n = n;
  job->helper_slots = helpers;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(job);
    ++queued_;
  }
  for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
  run(*job);
  // Helpers that arrive after the loop ran dry find nothing left to do. The
  // last helpers finish within microseconds as a rule: look before sleeping.
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  while (job->done.load() != n && std::chrono::steady_clock::now() < spin_until) std::this_thread::yield();
  for (std::size_t d = job->done.load(); d != n; d = job->done.load()) job->done.wait(d);
  // A helper slot may still be queued when the caller finished everything
  // alone; drop it so no worker picks up a finished job.
  std::lock_guard lock(mutex_);
  queued_ -= std::erase(queue_, job);
}

}  // namespace velmora::ml::bge
