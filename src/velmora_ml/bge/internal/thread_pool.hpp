#pragma once
// A fixed pool of worker threads for data-parallel loops (batch
// tokenisation, attention heads, row-wise kernels). The caller of
// `parallel_for` works on its own loop too, so nested and concurrent calls
// from several threads always make progress.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::ml::bge {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t workers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process-wide pool: one worker per hardware thread less the caller.
  static ThreadPool& shared();

  // Threads a loop can use: the workers and the caller.
  [[nodiscard]] std::size_t concurrency() const { return workers_.size() + 1; }

  // Runs fn(i) for every i in [0, n) on at most `max_threads` threads (0: all)
  // and returns when every call has returned. `fn` must not throw.
  // Thread-safe.
  void parallel_for(std::size_t n, std::size_t max_threads, const std::function<void(std::size_t)>& fn);

 private:
  struct Job {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t helper_slots = 0;  // guarded by the pool's mutex
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
  };

  static void run(Job& job);
  void worker_loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  // Jobs queued; idle workers watch it for a moment before they sleep, since
  // an encoder pass starts a new loop every few hundred microseconds.
  std::atomic<std::size_t> queued_{0};
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::jthread> workers_;
};

}  // namespace velmora::ml::bge
