#pragma once
// The process's one pool for data-parallel index work. A call hands over a
// number of chunks; pool threads and the calling thread claim them until none
// are left, so a call never waits for a free worker and several calls (e.g.
// concurrent searches) share the same threads. Idle threads spin for a few
// tens of microseconds before they sleep, because waking a sleeping thread
// costs more than a small scan. Thread-safe.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::retrieval::internal {

class ThreadPool {
 public:
  // `workers` background threads; the caller of `run` is one more participant.
  explicit ThreadPool(std::size_t workers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The shared pool: one worker per hardware thread but one, started on first use.
  static ThreadPool& shared();

  // Number of distinct participant indices `run` hands to `fn` (workers + 1).
  [[nodiscard]] std::size_t participants() const { return threads_.size() + 1; }

  // Calls fn(chunk, participant) once for every chunk in [0, chunks) and
  // returns when all calls are done. `participant` is < participants() and no
  // two calls with the same participant run at once within one `run`, so it
  // can index per-thread scratch (a top-k heap). `fn` must not throw. Called
  // from inside a pool task, the chunks run inline on that thread.
  void run(std::size_t chunks, const std::function<void(std::size_t chunk, std::size_t participant)>& fn);

 private:
  struct Job;
  void worker_loop(std::size_t index);
  static void work_on(Job& job, std::size_t participant);

  std::shared_ptr<Job> take_job();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::atomic<std::uint64_t> epoch_{0};  // bumped under mu_ by every new job
  std::size_t sleepers_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::retrieval::internal
