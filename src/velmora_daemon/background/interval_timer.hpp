#pragma once
// The schedule of the background loops: ticks at the start instant plus
// whole periods, the first at the start itself. A tick that falls due while
// the loop is busy is taken at once when the loop asks again, one missed
// tick after the other, until the schedule has caught up. Used by one
// thread at a time.
#include <chrono>
#include <cstdint>
#include <stop_token>

namespace velmora::daemon::background {

class IntervalTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive; one too long for the clock never ticks again
  // after the first tick.
  explicit IntervalTimer(Clock::duration period, Clock::time_point start = Clock::now());

  // Blocks until the next tick is due and moves the schedule on by one
  // period. False, at once, when `stop` is or becomes requested first.
  [[nodiscard]] bool wait_next(std::stop_token stop);

 private:
  Clock::duration period_;
  Clock::time_point next_;
  bool exhausted_ = false;  // the schedule ran past what the clock can hold
};

// `secs` as a clock duration, the clock's largest one when it does not fit
// (the interval settings go up to 2^64-1 seconds).
[[nodiscard]] IntervalTimer::Clock::duration saturating_seconds(std::uint64_t secs);

}  // namespace velmora::daemon::background
