#include "velmora_cite/arxiv.hpp"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <optional>

#include "velmora_cite/crossref.hpp"
#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/internal/xml_events.hpp"
#include "velmora_common/decimal.hpp"

namespace velmora::cite {

namespace {

using internal::XmlEvent;
using std::chrono::seconds;

// arXiv's own advice when it sends no Retry-After with a 429 or 503.
constexpr seconds kRateLimitWait(3);

// The year from a published text: its first four bytes as an unsigned
// number ("+" and three digits count). Fewer bytes, or four that end inside
// a character, leave the year as it was; any other text clears it.
void read_year(std::string_view text, std::optional<std::uint32_t>& year) {
  if (text.size() < 4) return;
  if (text.size() > 4 && (static_cast<unsigned char>(text[4]) & 0xC0) == 0x80) return;
  const auto value = common::parse_decimal_u64(text.substr(0, 4));
  if (!value) {
    year.reset();
    return;
  }
  year = static_cast<std::uint32_t>(*value);  // four digits at most
}

// The first entry of the feed, built event by event. on() answers whether
// to read on.
class FeedEntryReader {
 public:
  bool on(const XmlEvent& event) {
    switch (event.kind) {
      case XmlEvent::Kind::Empty: return true;  // neither opens nor closes anything
      case XmlEvent::Kind::Start: return start(event.name);
      case XmlEvent::Kind::End: return end(event.name);
      case XmlEvent::Kind::Text: text(event.text); return true;
    }
    return true;
  }

  std::optional<ArxivEntry> result() && {
    if (!entry_seen_) return std::nullopt;
    // A malformed id is answered with a feed whose one entry reports the
    // error; taking it would store a preprint titled "Error".
    if (entry_.title == "Error" && id_.find("/api/errors") != std::string::npos) return std::nullopt;
    return std::move(entry_);
  }

 private:
  bool start(std::string_view name) {
    if (name == "entry") {
      if (entry_seen_) return false;  // a second entry ends the reading
      entry_seen_ = true;
      depth_ = 1;
      return true;
    }
    if (depth_ == 0) return true;
    ++depth_;
    if (name == "author") {
      author_depth_ = 1;
      author_name_.reset();
    } else if (author_depth_ > 0) {
      ++author_depth_;
    }
    current_name_ = std::string(name);
    return true;
  }

  bool end(std::string_view name) {
    if (name == "entry") return false;
    if (depth_ == 0) return true;
    --depth_;
    if (author_depth_ > 0) {
      --author_depth_;
      if (name == "author") {
        author_depth_ = 0;
        if (author_name_) entry_.authors.push_back(std::move(*author_name_));
        author_name_.reset();
      }
    }
    current_name_.reset();
    return true;
  }

  void text(std::string_view piece) {
    if (depth_ == 0 || !current_name_) return;
    if (*current_name_ == "title" && depth_ == 2) entry_.title += piece;
    else if (*current_name_ == "name" && author_depth_ > 0) author_name_ = std::string(piece);
    else if (*current_name_ == "published" && depth_ == 2) read_year(piece, entry_.year);
    else if (*current_name_ == "id" && depth_ == 2) id_ += piece;
  }

  bool entry_seen_ = false;
  std::uint32_t depth_ = 0;
  std::uint32_t author_depth_ = 0;
  std::optional<std::string> current_name_;
  std::optional<std::string> author_name_;
  ArxivEntry entry_;
  std::string id_;  // only to recognise the service's error entry
};

}  // namespace

std::optional<ArxivEntry> parse_arxiv_feed(std::string_view text) {
  FeedEntryReader reader;
  const auto end = internal::read_xml_events(text, [&](const XmlEvent& e) { return reader.on(e); });
  if (end == internal::XmlReadEnd::Rejected) return std::nullopt;
  return std::move(reader).result();
}

Metadata arxiv_to_metadata(const ArxivEntry& entry, std::string_view arxiv_id) {
  Metadata m;
  m.type = EntryType::Preprint;
  m.title = entry.title;
  m.authors = entry.authors;
  m.year = entry.year;
  m.arxiv_id = std::string(arxiv_id);
  return m;
}

FetchOutcome ArxivFetcher::fetch(IdentifierKind kind, std::string_view identifier, std::stop_token stop) const {
  if (kind != IdentifierKind::Arxiv) return std::nullopt;
  const std::string id = normalise_arxiv_id(identifier);
  if (id.empty()) return std::nullopt;

  auto cancelled = [] {
    return std::unexpected(CiteError::Http{"arxiv request", InnerError{"request cancelled", 0}});
  };
  auto unavailable = [&](std::uint32_t attempts, std::string detail) {
    return std::unexpected(CiteError::UpstreamUnavailable{"arxiv", id, attempts, std::move(detail)});
  };
  // Encoded as one query value, so "&", "#" or "=" in an id cannot add
  // parameters or cut the query; ordinary ids go out byte for byte.
  http::Request request;
  request.url = base_url_ + "/api/query?id_list=" + http::percent_encode(id, "/:");
  request.stop = stop;
  const std::string key = host_key(base_url_);

  for (std::uint32_t attempt = 1;; ++attempt) {
    if (throttle_interval_.count() > 0) throttle_->wait(key, throttle_interval_, stop);
    if (stop.stop_requested()) return cancelled();
    auto response = client_->send(request);
    // A failure after the head arrived is judged by that head: a 2xx whose
    // body broke off is a read failure, not a transport one to retry.
    const http::Response* head = response ? &*response : response.error().head();
    std::optional<seconds> server_delay;
    if (!response && (head == nullptr || response.error().kind() == http::ErrorKind::Cancelled)) {
      if (response.error().kind() == http::ErrorKind::Cancelled) return cancelled();
      if (attempt > max_retries_) return unavailable(attempt, "transport error: " + response.error().message());
    } else if (head->success()) {
      if (!response)
        return std::unexpected(CiteError::Http{"arxiv read body", InnerError{response.error().message(), 0}});
      auto entry = parse_arxiv_feed(response->text());
      if (!entry) return std::nullopt;
      return FetchedRecord{arxiv_to_metadata(*entry, id), SourceOfTruth::Arxiv};
    } else {
      const int status = head->status;
      const bool rate_limited = status == 429 || status == 503;
      const bool server_error = status >= 500 && status <= 599;
      if (!rate_limited && !server_error) return unavailable(attempt, "HTTP " + std::to_string(status));
      if (attempt > max_retries_) {
        // Always the polite-pool wait, whatever the server sent.
        if (rate_limited)
          return std::unexpected(CiteError::ArxivRateLimited{static_cast<std::uint64_t>(kRateLimitWait.count())});
        return unavailable(attempt, "HTTP " + std::to_string(status));
      }
      if (auto h = head->header("Retry-After")) server_delay = parse_retry_after(*h);
      if (rate_limited && !server_delay) server_delay = kRateLimitWait;
    }
    backoff_sleep(server_delay, backoff_base_, attempt, sleeper_, stop);
    if (stop.stop_requested()) return cancelled();
  }
}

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
