#pragma once
// Per-host request spacing for the arXiv fetcher. The feed reader and the
// fetch itself are not built yet (ArxivFetcher answers not-implemented).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmora_cite/metadata_fetcher.hpp"

namespace velmora::cite {

// The authority of a base URL: the text after the first "://" (all of it
// when there is none), cut before the first "/", "?" or "#". Exact bytes.
[[nodiscard]] std::string host_key(std::string_view base_url);

// Admits requests to one host one at a time, in arrival order, each stamped
// at least `interval` after the previous stamp. The stamp is taken after
// the wait and before the request, and no lock is held across a request.
class HostThrottle {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  HostThrottle(MonotonicClock clock, Sleeper sleeper);
  // The process-wide registry on the real clock.
  [[nodiscard]] static HostThrottle& global();

  // Returns when the caller may send. A stop while queued or sleeping gives
  // up the place and leaves the host's stamp as it was.
  void wait(std::string_view key, std::chrono::milliseconds interval, std::stop_token stop = {});

 private:
  struct Slot;
  MonotonicClock clock_;
  Sleeper sleeper_;
  std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

}  // namespace velmora::cite
