#pragma once
// A thread pool that grows on demand up to a bound and shrinks when idle:
// jobs beyond the bound wait in submission order for a free thread, and a
// thread with nothing to do for `idle_time` ends. Threads are detached and
// share the pool's state, so dropping the pool never waits for a running
// job. Thread-safe.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velmora::daemon::mcp {

class WorkPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;
  static constexpr std::chrono::milliseconds kDefaultIdleTime{2000};

  explicit WorkPool(std::size_t max_threads = kDefaultMaxThreads,
                    std::chrono::milliseconds idle_time = kDefaultIdleTime);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs the job on an idle thread, on a new one while below the bound, or
  // later in submission order.
  void submit(std::function<void()> job);

  // Like submit, but only when the job would start at once (an idle thread
  // is free for it, or a new one may start); otherwise false, and the job is
  // left as it was.
  [[nodiscard]] bool submit_if_free(std::function<void()>& job);

  // Whether a job submitted now would start at once.
  [[nodiscard]] bool has_room() const;

  // Threads alive now, and jobs waiting for one.
  [[nodiscard]] std::size_t threads() const;
  [[nodiscard]] std::size_t queued() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::daemon::mcp
