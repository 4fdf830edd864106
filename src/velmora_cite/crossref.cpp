/*
 * Looks up a DOI at Crossref over HTTP and turns the JSON reply into a Metadata record.
 * CrossrefFetcher::fetch runs the attempts: it sends the request, sorts the result into success,
 * no record, retry or error, and on success passes the body through parse_crossref_envelope and
 * then crossref_to_metadata. The read helpers report a mismatch by returning false, which rejects
 * the whole reply. Waits between attempts go through backoff_sleep and an injected Sleeper, with
 * one attempt counter shared by transport failures and retryable statuses.
 */
#include "velmora_cite/crossref.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/internal/fetch_json.hpp"
#include "velmora_common/decimal.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::cite {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds both the wait a server asks for and the computed one.
constexpr milliseconds kBackoffCap = seconds(30);

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Elements are appended as they are read, so a failure can leave the first ones in `out`. That is
// harmless because the caller drops the whole message on false.
bool read_texts(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const json& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Both names may be absent and then stay empty; other keys in the object are skipped.
bool read_author(const json& v, CrossrefAuthor& out) {
  if (!v.is_object()) return false;
  for (const auto& [k, e] : v.items()) {
    if (k == "family" && !read_text(e, out.family)) return false;
    if (k == "given" && !read_text(e, out.given)) return false;
  }
  return true;
}

// A missing "date-parts" is accepted and leaves no rows. [[2019, 5]] gives one row of two numbers,
// and [[null]] gives one row holding an empty value.
bool read_issued(const json& v, CrossrefIssued& out) {
  if (!v.is_object()) return false;
  auto it = v.find("date-parts");
  if (it == v.end()) return true;
  if (!it->is_array()) return false;
  for (const json& part : *it) {
    if (!part.is_array()) return false;
    auto& row = out.date_parts.emplace_back();
    for (const json& n : part) {
      // A null keeps its place as an empty value, so the first element of a row is still the year
      // position.
      if (n.is_null()) row.emplace_back();
      else if (n.is_number_unsigned() && n.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        row.emplace_back(static_cast<std::uint32_t>(n.get<std::uint64_t>()));
      else return false;
    }
  }
  return true;
}

// `ok` starts true for each key, so a key that matches no branch passes; the first known key of
// the wrong shape ends the reading.
bool read_message(const json& v, CrossrefMessage& m) {
  if (!v.is_object()) return false;
  for (const auto& [k, e] : v.items()) {
    bool ok = true;
    if (k == "DOI") ok = read_text(e, m.doi);
    else if (k == "title") ok = read_texts(e, m.title);
    else if (k == "author") {
      ok = e.is_array();
      if (ok)
        for (const json& a : e) ok = ok && read_author(a, m.author.emplace_back());
    } else if (k == "issued") ok = read_issued(e, m.issued);
    else if (k == "ISBN") ok = read_texts(e, m.isbn);
    else if (k == "container-title") ok = read_texts(e, m.container_title);
    else if (k == "type") ok = read_text(e, m.type);
    else if (k == "publisher") ok = read_text(e, m.publisher);
    else if (k == "ISSN") ok = read_texts(e, m.issn);
    else if (k == "volume") ok = read_text(e, m.volume);
    else if (k == "issue") ok = read_text(e, m.issue);
    else if (k == "page") ok = read_text(e, m.page);
    if (!ok) return false;
  }
  return true;
}

// Blank text becomes none, so fields filled through here do not hold an empty string.
std::optional<std::string> trimmed(std::string_view s) {
  std::string_view t = common::trim_white_space(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A type outside these lists, including the empty string left by an absent "type", becomes Misc.
EntryType crossref_type(std::string_view t) {
  if (t == "journal-article") return EntryType::Article;
  if (t == "proceedings-article") return EntryType::Inproceedings;
  if (t == "posted-content") return EntryType::Preprint;
  if (t == "dissertation") return EntryType::Thesis;
  if (t == "report" || t == "report-series" || t == "report-component") return EntryType::Techreport;
  for (std::string_view b : {"book", "monograph", "edited-book", "reference-book", "book-chapter", "book-part",
                             "book-section", "book-set", "book-series", "reference-entry"})
    if (t == b) return EntryType::Book;
  return EntryType::Misc;
}

}  // namespace

// The mutex and condition variable are local and nothing notifies them. The predicate stays false,
// so a spurious wake-up goes back to waiting, and the wait ends on the timeout or on a stop
// request.
Sleeper real_sleeper() {
  return [](milliseconds delay, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, delay, [] { return false; });
  };
}

std::optional<CrossrefMessage> parse_crossref_envelope(std::string_view text) {
  auto value = internal::parse_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("message");
  if (it == value->end()) return std::nullopt;
  CrossrefMessage message;
  if (!read_message(*it, message)) return std::nullopt;
  return message;
}

Metadata crossref_to_metadata(const CrossrefMessage& m, std::string_view doi) {
  Metadata out;
  out.type = crossref_type(m.type);
  if (!m.title.empty()) out.title = m.title.front();
  for (const auto& a : m.author) out.authors.push_back(a.family + ", " + a.given);
  // The outer list and its first row are both tested, since [] and [[]] are accepted by the parser
  // and front() on an empty vector is undefined. A null year leaves out.year empty.
  if (!m.issued.date_parts.empty() && !m.issued.date_parts.front().empty())
    out.year = m.issued.date_parts.front().front();
  if (!m.container_title.empty()) out.journal = trimmed(m.container_title.front());
  out.publisher = trimmed(m.publisher);
  out.volume = trimmed(m.volume);
  out.number = trimmed(m.issue);
  out.pages = trimmed(m.page);
  if (!m.isbn.empty()) out.isbn = m.isbn.front();
  if (!m.issn.empty()) out.issn = trimmed(m.issn.front());
  // The record carries the DOI that was asked for; the one in the reply is not used.
  out.doi = std::string(doi);
  return out;
}

// With a base of 500 ms, attempt 1 waits 500 ms, attempt 2 waits 1 s and attempt 6 waits 16 s;
// attempt 7 would be 32 s and is cut to 30 s.
milliseconds backoff_delay(std::optional<seconds> retry_after, milliseconds base, std::uint32_t attempt) {
  // A server's value replaces the computed wait even when it is shorter: 2 s on attempt 6 waits 2
  // s, and 0 does not wait.
  if (retry_after) return *retry_after >= kBackoffCap ? kBackoffCap : milliseconds(*retry_after);
  // Attempt 0 counts as attempt 1; otherwise the unsigned subtraction would wrap to a huge
  // exponent.
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  // From 32 doublings on, the factor stays at 2^32 - 1, because shifting a 64-bit value by 64 or
  // more is undefined.
  const std::uint64_t factor = exponent >= 32 ? 4294967295ULL : (1ULL << exponent);
  using rep = milliseconds::rep;
  // Starting at the maximum makes an overflowing product end up at the cap. The division below
  // tests for overflow without performing the multiplication.
  milliseconds computed = milliseconds::max();
  if (base.count() <= 0) computed = milliseconds(0);
  else if (static_cast<std::uint64_t>(base.count()) <= static_cast<std::uint64_t>(std::numeric_limits<rep>::max()) / factor)
    computed = milliseconds(base.count() * static_cast<rep>(factor));
  return computed < kBackoffCap ? computed : kBackoffCap;
}

void backoff_sleep(std::optional<seconds> retry_after, milliseconds base, std::uint32_t attempt,
                   const Sleeper& sleeper, std::stop_token stop) {
  milliseconds delay = backoff_delay(retry_after, base, attempt);
  if (delay.count() == 0) return;
  sleeper(delay, std::move(stop));
}

std::optional<seconds> parse_retry_after(std::string_view value) {
  // This runs before trimming, so a value with a line break or a non-ASCII byte anywhere is
  // refused, even at its ends.
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && ws(value.front())) value.remove_prefix(1);
  while (!value.empty() && ws(value.back())) value.remove_suffix(1);
  const auto n = common::parse_decimal_u64(value);
  if (!n) return std::nullopt;
  // Anything above the 30 s cap waits the cap; keep the count representable.
  return seconds(*n > 1'000'000 ? 1'000'000 : static_cast<seconds::rep>(*n));
}

// An empty outcome means there is no record here, either because the identifier is not a DOI or
// because of a 404; failures come back as errors.
FetchOutcome CrossrefFetcher::fetch(IdentifierKind kind, std::string_view identifier, std::stop_token stop) const {
  if (kind != IdentifierKind::Doi) return std::nullopt;
  const std::string doi(identifier);
  auto unavailable = [&](std::uint32_t attempts, std::string detail) {
    return std::unexpected(CiteError::UpstreamUnavailable{"crossref", doi, attempts, std::move(detail)});
  };
  // A "." or ".." segment would be resolved into another path: never sent.
  auto path = doi_url_path(doi);
  // Zero attempts are reported because nothing was sent.
  if (!path) return unavailable(0, "DOI holds a \".\" or \"..\" path segment and cannot be requested");

  http::Request request;
  request.url = base_url_ + "/works/" + *path;
  // The same token goes to the request and to the waits between attempts, so one stop request
  // covers both.
  request.stop = stop;
  // With max_retries_ at 3, attempts 1 to 3 may be followed by another, and attempt 4 is the last.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto response = client_->send(request);
    // A failure after the head arrived is judged by that head: a 2xx whose
    // body broke off is a read failure, not a transport one to retry.
    const http::Response* head = response ? &*response : response.error().head();
    if (!response && (head == nullptr || response.error().kind() == http::ErrorKind::Cancelled)) {
      // Cancellation is tested ahead of the retry budget, so a cancelled request is not sent
      // again.
      if (response.error().kind() == http::ErrorKind::Cancelled)
        return std::unexpected(CiteError::Http{"crossref request", InnerError{response.error().message(), 0}});
      if (attempt <= max_retries_) {
        backoff_sleep(std::nullopt, backoff_base_, attempt, sleeper_, stop);
        continue;
      }
      return unavailable(attempt, "transport error: " + response.error().message());
    }
    const int status = head->status;
    if (head->success()) {
      if (!response)
        return std::unexpected(CiteError::Http{"crossref read body", InnerError{response.error().message(), 0}});
      auto message = parse_crossref_envelope(response->text());
      // A successful reply that does not parse ends the fetch without a retry.
      if (!message) return std::unexpected(CiteError::AuditFailed{"crossref", doi});
      return FetchedRecord{crossref_to_metadata(*message, doi), SourceOfTruth::Crossref};
    }
    if (status == 404) return std::nullopt;
    if ((status == 429 || (status >= 500 && status <= 599)) && attempt <= max_retries_) {
      // Without a usable header this stays empty, and the wait falls back to the doubling one.
      std::optional<seconds> retry_after;
      if (auto h = head->header("Retry-After")) retry_after = parse_retry_after(*h);
      backoff_sleep(retry_after, backoff_base_, attempt, sleeper_, stop);
      // A stop request can cut the wait short; without this check the loop would go on to another
      // attempt.
      if (stop.stop_requested())
        return std::unexpected(CiteError::Http{"crossref request", InnerError{"request cancelled", 0}});
      continue;
    }
    // Reached by other statuses, such as 403, at once, and by 429 or 5xx when the retries are used
    // up.
    return unavailable(attempt, "HTTP " + std::to_string(status));
  }
}

}  // namespace velmora::cite
