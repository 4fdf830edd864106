#include "velmora_cite/arxiv.hpp"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <optional>

#include "velmora_cite/crossref.hpp"
#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/internal/xml_pull.hpp"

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
  std::string_view digits = text.substr(0, 4);
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      year.reset();
      return;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  year = value;
}

}  // namespace

std::optional<ArxivEntry> parse_arxiv_feed(std::string_view text) {
  internal::XmlPullReader reader(text);
  bool entry_seen = false;
  std::uint32_t depth = 0;
  std::uint32_t author_depth = 0;
  std::optional<std::string> current_name;
  std::optional<std::string> author_name;
  ArxivEntry entry;
  std::string id;  // only to recognise the service's error entry

  for (bool reading = true; reading;) {
    auto event = reader.next();
    if (!event) return std::nullopt;
    switch (event->kind) {
      case XmlEvent::Kind::Eof: reading = false; break;
      case XmlEvent::Kind::Empty: break;  // neither opens nor closes anything
      case XmlEvent::Kind::Start:
        if (event->name == "entry") {
          if (entry_seen) {
            reading = false;
            break;
          }
          entry_seen = true;
          depth = 1;
          break;
        }
        if (depth == 0) break;
        ++depth;
        if (event->name == "author") {
          author_depth = 1;
          author_name.reset();
        } else if (author_depth > 0) {
          ++author_depth;
        }
        current_name = std::string(event->name);
        break;
      case XmlEvent::Kind::End:
        if (event->name == "entry") {
          reading = false;
          break;
        }
        if (depth == 0) break;
        --depth;
        if (author_depth > 0) {
          --author_depth;
          if (event->name == "author") {
            author_depth = 0;
            if (author_name) entry.authors.push_back(std::move(*author_name));
            author_name.reset();
          }
        }
        current_name.reset();
        break;
      case XmlEvent::Kind::Text: {
        if (depth == 0 || !current_name) break;
        const std::string piece = internal::resolve_references(event->text).value_or(std::string());
        if (*current_name == "title" && depth == 2) entry.title += piece;
        else if (*current_name == "name" && author_depth > 0) author_name = piece;
        else if (*current_name == "published" && depth == 2) read_year(piece, entry.year);
        else if (*current_name == "id" && depth == 2) id += piece;
        break;
      }
    }
  }
  if (!entry_seen) return std::nullopt;
  // A malformed id is answered with a feed whose one entry reports the
  // error; taking it would store a preprint titled "Error".
  if (entry.title == "Error" && id.find("/api/errors") != std::string::npos) return std::nullopt;
  return entry;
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
  common::http::Request request;
  request.url = base_url_ + "/api/query?id_list=" + common::http::percent_encode(id, "/:");
  request.stop = stop;
  const std::string key = host_key(base_url_);

  for (std::uint32_t attempt = 1;; ++attempt) {
    if (throttle_interval_.count() > 0) throttle_->wait(key, throttle_interval_, stop);
    if (stop.stop_requested()) return cancelled();
    auto response = client_->send(request);
    // A failure after the head arrived is judged by that head: a 2xx whose
    // body broke off is a read failure, not a transport one to retry.
    const common::http::Response* head = response ? &*response : response.error().head();
    std::optional<seconds> server_delay;
    if (!response && (head == nullptr || response.error().kind() == common::http::ErrorKind::Cancelled)) {
      if (response.error().kind() == common::http::ErrorKind::Cancelled) return cancelled();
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
