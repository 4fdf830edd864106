#pragma once
// The arXiv export API's Atom feed reader, its mapping into a library
// record, and the per-host request spacing the arXiv fetcher (fetchers.hpp)
// waits on before every attempt.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/metadata_fetcher.hpp"
#include "velmora_cite/records.hpp"

namespace velmora::cite {

// What the feed reader keeps of the feed's first entry.
struct ArxivEntry {
  std::string title;                 // pieces of the entry's own title joined; empty when none
  std::vector<std::string> authors;  // the last name of each author, as written
  std::optional<std::uint32_t> year; // first four bytes of the entry's published text
  friend bool operator==(const ArxivEntry&, const ArxivEntry&) = default;
};

// The first entry of an Atom feed. Reading stops at the end of that entry
// or at the start of a second one, so nothing after it is looked at. None
// when there is no entry, when the markup is rejected before reading stops
// (even with the entry half read), and for the service's error entry (an
// id holding "/api/errors" with the title "Error"), which describes a bad
// request rather than a paper. Text with an unknown entity counts as
// empty; CDATA, comments and declarations are skipped; nothing is loaded.
// Never fails otherwise.
[[nodiscard]] std::optional<ArxivEntry> parse_arxiv_feed(std::string_view text);

// A preprint with the entry's title, authors and year; `arxiv_id` is the
// identifier the request was made for, never the feed's own id.
[[nodiscard]] Metadata arxiv_to_metadata(const ArxivEntry& entry, std::string_view arxiv_id);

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
