#pragma once
// A pool of threads for work that blocks (tool calls, task-mode calls, the
// composer's layers; CPU-bound loops use CpuPool) that grows on demand and
// shrinks when idle: at most `max_jobs` jobs run at once, the others wait in
// submission order, and a thread with nothing to do for `idle_time` ends.
// Threads are detached and share the pool's state, so dropping the pool
// never waits for a running job. Thread-safe.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace velmora::common {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;
  static constexpr std::chrono::milliseconds kDefaultIdleTime{2000};

  explicit BlockingPool(std::size_t max_jobs = kDefaultMaxThreads, std::chrono::milliseconds idle_time = kDefaultIdleTime);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the job on an idle thread, on a new one while below the bound, or
  // later in submission order.
  void submit(std::function<void()> job);
  // The same for many jobs at once, in their order, under one lock.
  void submit_all(std::vector<std::function<void()>> jobs);

  // Threads alive now, and jobs waiting for one.
  [[nodiscard]] std::size_t threads() const;
  [[nodiscard]] std::size_t queued() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::common
