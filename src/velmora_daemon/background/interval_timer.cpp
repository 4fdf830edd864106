#include "velmora_daemon/background/interval_timer.hpp"

#include <condition_variable>
#include <mutex>

namespace velmora::daemon::background {

IntervalTimer::IntervalTimer(Clock::duration period, Clock::time_point start) : period_(period), next_(start) {
  if (period_ <= Clock::duration::zero()) period_ = Clock::duration(1);
}

bool IntervalTimer::wait_next(std::stop_token stop) {
  if (stop.stop_requested()) return false;
  // Nothing notifies this variable: only the stop request wakes it early.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  if (exhausted_) {
    wake.wait(lock, stop, [] { return false; });
    return false;
  }
  const Clock::time_point due = next_;
  if (due > Clock::now()) {
    wake.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) return false;
  }
  // Saturate rather than wrap: a period of centuries must not turn into a
  // tick in the past.
  if (next_ > Clock::time_point::max() - period_)
    exhausted_ = true;
  else
    next_ += period_;
  return true;
}

IntervalTimer::Clock::duration saturating_seconds(std::uint64_t secs) {
  using D = IntervalTimer::Clock::duration;
  constexpr auto max_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
  if (secs >= max_secs) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(secs)));
}

}  // namespace velmora::daemon::background
