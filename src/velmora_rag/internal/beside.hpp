#pragma once
// Work run beside the caller's own: on a thread of a pool when one takes it
// up, else on the caller once it wants the work done, so the caller never
// waits for a free thread. The work must not throw. Thread-safe.
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "velmora_common/blocking_pool.hpp"

namespace velmora::rag::internal {

class Beside {
 public:
  Beside(common::BlockingPool& pool, std::function<void()> work) : shared_(std::make_shared<Shared>(std::move(work))) {
    // The pool's job keeps the shared state, not the work's captures, alive:
    // once the caller has run the work itself, the job finds it taken.
    pool.submit([shared = shared_] { shared->run(); });
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() { join(); }

  // Returns once the work is done, running it here when no thread has taken
  // it up yet.
  void join() {
    if (!shared_->run()) shared_->done.wait(false);
  }

 private:
  struct Shared {
    explicit Shared(std::function<void()> w) : work(std::move(w)) {}
    // Runs the work unless another call took it; whether this one did.
    bool run() {
      if (taken.exchange(true)) return false;
      work();
      done.store(true);
      done.notify_all();
      return true;
    }
    std::function<void()> work;
    std::atomic<bool> taken{false};
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::rag::internal
