#pragma once
// The process's pool of worker threads for CPU-bound data-parallel loops
// (never for work that blocks; that is BlockingPool's): the encoder's batch tokenisation, attention heads and row-wise
// kernels, and the dense index's scans and file work. The caller of `parallel_for` works on its own loop too, so it
// never waits for a free worker, and nested and concurrent calls from several threads always make progress.
// Thread-safe.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::common {

class CpuPool {
 public:
  // `workers` background threads; the caller of a loop is one more.
  explicit CpuPool(std::size_t workers);
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  // The process-wide pool: one worker per hardware thread less the caller,
  // started on first use.
  static CpuPool& shared();

  // Threads a loop can use: the workers and the caller.
  [[nodiscard]] std::size_t concurrency() const { return workers_.size() + 1; }

  // Runs fn(i) for every i in [0, n) on at most `max_threads` threads (0: all)
  // and returns when every call has returned. The first throw of `fn` is
  // rethrown here once the others have returned; the calls not yet begun
  // then are skipped.
  void parallel_for(std::size_t n, std::size_t max_threads, const std::function<void(std::size_t)>& fn);

  // The same, and fn(i, slot) learns which of the loop's threads runs it:
  // `slot` is below concurrency() (the caller is 0), and no two calls of one
  // loop with the same slot run at once, so it can index per-thread scratch.
  void parallel_for(std::size_t n, std::size_t max_threads,
                    const std::function<void(std::size_t index, std::size_t slot)>& fn);

 private:
  struct Job {
    const void* fn = nullptr;
    void (*call)(const void* fn, std::size_t index, std::size_t slot) = nullptr;
    std::size_t n = 0;
    std::size_t helper_slots = 0;               // guarded by the pool's mutex
    std::atomic<std::ptrdiff_t> fast_slots{0};  // helpers that may still join a posted job
    std::atomic<std::size_t> joined{0};         // helpers that joined: their slots
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // set by the one that set `failed`, read once `done` is n
  };

  void start(std::size_t n, std::size_t max_threads, const void* fn,
             void (*call)(const void*, std::size_t, std::size_t));
  static void run(Job& job, std::size_t slot);
  static void help(Job& job) { run(job, job.joined.fetch_add(1) + 1); }
  static void wait_done(Job& job);
  void worker_loop(std::stop_token stop);
  bool try_posted();
  bool run_posted(Job& job, std::size_t helpers);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  // Jobs queued; idle workers watch it for a moment before they sleep, since
  // an encoder pass starts a new loop every few hundred microseconds.
  std::atomic<std::size_t> queued_{0};
  std::deque<std::shared_ptr<Job>> queue_;
  std::size_t sleepers_ = 0;  // workers asleep on wake_, guarded by mutex_
  // One loop at a time may instead be posted where watching workers take it
  // up without the lock: a loop of tiny tasks (one sentence's layers, one
  // query's scan) costs less than the lock's hand-offs between the workers.
  std::atomic<Job*> posted_{nullptr};
  std::atomic<std::size_t> inside_posted_{0};  // workers that may be reading posted_'s job
  std::atomic<bool> posting_{false};           // a caller owns posted_
  std::atomic<std::size_t> watching_{0};       // workers in their watching moment
  std::atomic<std::uint64_t> posts_{0};        // loops posted with sleeping workers woken
  std::vector<std::jthread> workers_;
};

}  // namespace velmora::common
