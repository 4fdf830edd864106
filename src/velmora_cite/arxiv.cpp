#include "velmora_cite/arxiv.hpp"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <optional>

namespace velmora::cite {

std::string host_key(std::string_view base_url) {
  std::size_t scheme = base_url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base_url : base_url.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

struct HostThrottle::Slot {
  std::mutex mutex;
  std::condition_variable_any turn;
  std::list<std::uint64_t> queue;  // front holds the slot
  std::uint64_t next_ticket = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
};

HostThrottle::HostThrottle(MonotonicClock clock, Sleeper sleeper)
    : clock_(std::move(clock)), sleeper_(std::move(sleeper)) {}

HostThrottle& HostThrottle::global() {
  static HostThrottle throttle([] { return std::chrono::steady_clock::now(); }, real_sleeper());
  return throttle;
}

void HostThrottle::wait(std::string_view key, std::chrono::milliseconds interval, std::stop_token stop) {
  if (interval.count() <= 0) return;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = slots_.find(key);
    if (it == slots_.end()) it = slots_.emplace(std::string(key), std::make_shared<Slot>()).first;
    slot = it->second;
  }
  std::unique_lock lock(slot->mutex);
  const std::uint64_t ticket = slot->next_ticket++;
  auto mine = slot->queue.insert(slot->queue.end(), ticket);
  auto leave = [&] {
    const bool was_front = mine == slot->queue.begin();
    slot->queue.erase(mine);
    if (was_front) slot->turn.notify_all();
  };
  if (!slot->turn.wait(lock, stop, [&] { return slot->queue.front() == ticket; }) || stop.stop_requested()) {
    leave();
    return;
  }
  if (slot->last) {
    const auto now = clock_();
    const auto elapsed = now > *slot->last ? now - *slot->last : std::chrono::steady_clock::duration::zero();
    if (elapsed < interval) {
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(interval - elapsed);
      lock.unlock();  // the place in the queue is what is held during the sleep
      sleeper_(remaining, stop);
      lock.lock();
      if (stop.stop_requested()) {
        leave();
        return;
      }
    }
  }
  slot->last = clock_();
  leave();
}

}  // namespace velmora::cite
