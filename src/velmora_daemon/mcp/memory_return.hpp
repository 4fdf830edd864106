#pragma once
// When the memory that requests and tasks let go is handed back to the
// system. glibc keeps what a thread frees in that thread's arena, so after a
// large request, or many, the daemon would stay at its peak; malloc_trim
// gives the free pages back. One policy for the connection and the tasks:
// after one let-go of 16 MiB or more, and when the side that lets go holds
// nothing any more after 8 MiB or more went since the last return. The trim
// runs on a thread of its own, one at a time, so nobody waits for it.
#include <atomic>
#include <cstddef>
#include <memory>

#include "velmora_common/blocking_pool.hpp"

namespace velmora::daemon::mcp {

class MemoryReturn {
 public:
  static constexpr std::size_t kLargeBytes = std::size_t{16} << 20;
  static constexpr std::size_t kIdleBytes = std::size_t{8} << 20;

  // `bytes` were let go (a request's line and value, a task's outcome);
  // `idle`: the caller holds nothing more. Thread-safe.
  void let_go(std::size_t bytes, bool idle);

  // Returns made so far (for tests).
  [[nodiscard]] std::size_t returns() const { return state_->returns; }

 private:
  // Shared with the trim under way, which may outlive this object.
  struct State {
    std::atomic<std::size_t> since{0};  // bytes let go since the last return began
    std::atomic<bool> trimming{false};
    std::atomic<std::size_t> returns{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  common::BlockingPool thread_{1};
};

}  // namespace velmora::daemon::mcp
