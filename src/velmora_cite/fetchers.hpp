#pragma once
// The metadata fetchers the citation runtime builds once, each with its own
// HTTP client. They hold their settings immutably and may be shared across
// threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "velmora_cite/arxiv.hpp"
#include "velmora_cite/metadata_fetcher.hpp"
#include "velmora_http/http.hpp"

namespace velmora::cite {

using HttpClient = std::shared_ptr<const http::HttpTransport>;

// What a fetcher that asks one service holds: the service's base URL and the
// client it asks through.
class ServiceFetcher : public MetadataFetcher {
 public:
  ServiceFetcher(std::string base_url, HttpClient client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}
  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] const HttpClient& client() const noexcept { return client_; }

 protected:
  std::string base_url_;
  HttpClient client_;
};

// DOIs, from the Crossref REST API.
// Retries 429, 5xx and transport errors up to `max_retries` times, waiting
// backoff_sleep (a Retry-After in seconds replaces the backoff, both capped
// at 30 s); 404 is no record; any other status fails at once. The DOI goes
// into the path percent-encoded except "/", so it cannot reach the query or
// fragment; a DOI with a "." or ".." segment fails with no request.
class CrossrefFetcher final : public ServiceFetcher {
 public:
  CrossrefFetcher(std::string base_url, HttpClient client, std::chrono::milliseconds backoff_base,
                  std::uint32_t max_retries, Sleeper sleeper = real_sleeper())
      : ServiceFetcher(std::move(base_url), std::move(client)), backoff_base_(backoff_base),
        max_retries_(max_retries), sleeper_(std::move(sleeper)) {}
  [[nodiscard]] SourceOfTruth source() const noexcept override { return SourceOfTruth::Crossref; }
  [[nodiscard]] bool supports(IdentifierKind kind) const noexcept override { return kind == IdentifierKind::Doi; }
  [[nodiscard]] FetchOutcome fetch(IdentifierKind kind, std::string_view identifier,
                                   std::stop_token stop = {}) const override;
  [[nodiscard]] std::chrono::milliseconds backoff_base() const noexcept { return backoff_base_; }
  // Retries allowed after the first attempt.
  [[nodiscard]] std::uint32_t max_retries() const noexcept { return max_retries_; }

 private:
  std::chrono::milliseconds backoff_base_;
  std::uint32_t max_retries_;
  Sleeper sleeper_;
};

// arXiv identifiers, from the arXiv export API's query endpoint. The
// identifier is normalised again (an empty one is no record, unsent) and
// goes into the query percent-encoded, so it stays one id_list value.
// Before every attempt the host's throttle spaces it `throttle_interval`
// after the previous request. 429 and 503 retry after Retry-After or 3 s
// and end as ArxivRateLimited (3 s); other 5xx and transport errors retry
// with backoff_sleep and end as UpstreamUnavailable; any other non-2xx
// fails at once. A 2xx feed without a usable entry is no record; the first
// entry is the record, whichever id it carries. A stop ends the fetch with
// Http "arxiv request".
class ArxivFetcher final : public ServiceFetcher {
 public:
  [[nodiscard]] SourceOfTruth source() const noexcept override { return SourceOfTruth::Arxiv; }
  [[nodiscard]] bool supports(IdentifierKind kind) const noexcept override { return kind == IdentifierKind::Arxiv; }
  [[nodiscard]] FetchOutcome fetch(IdentifierKind kind, std::string_view identifier,
                                   std::stop_token stop = {}) const override;
  // `throttle` must outlive the fetcher; the process-wide one by default.
  ArxivFetcher(std::string base_url, std::chrono::milliseconds backoff_base,
               std::chrono::milliseconds throttle_interval, HttpClient client, std::uint32_t max_retries,
               Sleeper sleeper = real_sleeper(), HostThrottle& throttle = HostThrottle::global())
      : ServiceFetcher(std::move(base_url), std::move(client)), backoff_base_(backoff_base),
        throttle_interval_(throttle_interval), max_retries_(max_retries), sleeper_(std::move(sleeper)),
        throttle_(&throttle) {}
  [[nodiscard]] std::chrono::milliseconds backoff_base() const noexcept { return backoff_base_; }
  // Least time between two requests to one host.
  [[nodiscard]] std::chrono::milliseconds throttle_interval() const noexcept { return throttle_interval_; }
  [[nodiscard]] std::uint32_t max_retries() const noexcept { return max_retries_; }

 private:
  std::chrono::milliseconds backoff_base_;
  std::chrono::milliseconds throttle_interval_;
  std::uint32_t max_retries_;
  Sleeper sleeper_;
  HostThrottle* throttle_;
};

// ISBNs, first source: the Open Library books API. One attempt; every
// problem is no record, a malformed answer also the warning "malformed
// JSON" with the ISBN. A book counts only when it lists the ISBN asked for.
class OpenLibraryFetcher final : public ServiceFetcher {
 public:
  [[nodiscard]] SourceOfTruth source() const noexcept override { return SourceOfTruth::OpenLibrary; }
  [[nodiscard]] bool supports(IdentifierKind kind) const noexcept override { return kind == IdentifierKind::Isbn; }
  [[nodiscard]] FetchOutcome fetch(IdentifierKind kind, std::string_view identifier,
                                   std::stop_token stop = {}) const override;
  using ServiceFetcher::ServiceFetcher;
};

// ISBNs, second source: the Google Books volume search. One attempt; every
// problem is no record, a malformed answer also the warning "malformed
// JSON". Only the first volume is looked at, and it must list the ISBN.
class GoogleBooksFetcher final : public ServiceFetcher {
 public:
  [[nodiscard]] SourceOfTruth source() const noexcept override { return SourceOfTruth::GoogleBooks; }
  [[nodiscard]] bool supports(IdentifierKind kind) const noexcept override { return kind == IdentifierKind::Isbn; }
  [[nodiscard]] FetchOutcome fetch(IdentifierKind kind, std::string_view identifier,
                                   std::stop_token stop = {}) const override;
  using ServiceFetcher::ServiceFetcher;
};

// Open Library first, Google Books (with the identifier as received) when
// it has no record; a record keeps the source that supplied it.
class IsbnChain final : public MetadataFetcher {
 public:
  [[nodiscard]] SourceOfTruth source() const noexcept override { return SourceOfTruth::OpenLibrary; }
  [[nodiscard]] bool supports(IdentifierKind kind) const noexcept override { return kind == IdentifierKind::Isbn; }
  [[nodiscard]] FetchOutcome fetch(IdentifierKind kind, std::string_view identifier,
                                   std::stop_token stop = {}) const override;
  IsbnChain(std::shared_ptr<const OpenLibraryFetcher> primary, std::shared_ptr<const GoogleBooksFetcher> fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}
  [[nodiscard]] const std::shared_ptr<const OpenLibraryFetcher>& primary() const noexcept { return primary_; }
  [[nodiscard]] const std::shared_ptr<const GoogleBooksFetcher>& fallback() const noexcept { return fallback_; }

 private:
  std::shared_ptr<const OpenLibraryFetcher> primary_;
  std::shared_ptr<const GoogleBooksFetcher> fallback_;
};

// An HTTP client with the user agent "velmora-cite/0.1 (mailto:<contact>)"
// and a whole-request time limit; the error text says why it cannot be
// built (a contact address that is no valid header value, for instance).
[[nodiscard]] std::expected<HttpClient, std::string> make_fetcher_client(std::string_view contact,
                                                                         std::chrono::milliseconds timeout);

}  // namespace velmora::cite
