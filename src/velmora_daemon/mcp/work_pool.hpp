#pragma once
// A thread pool that grows on demand up to a bound: a job that waits (a
// tasks/result poll, a slow tool) never holds up the jobs behind it while the
// bound is not reached. Threads are detached and share the pool's state, so
// dropping the pool never waits for a running job. Thread-safe.
#include <cstddef>
#include <functional>
#include <memory>

namespace velmora::daemon::mcp {

class WorkPool {
 public:
  explicit WorkPool(std::size_t max_threads = 256);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs the job on an idle thread, on a new one while below the bound, or
  // later in submission order.
  void submit(std::function<void()> job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::daemon::mcp
