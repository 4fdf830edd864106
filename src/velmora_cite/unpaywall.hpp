#pragma once
// The Unpaywall open-access lookup: which PDF, if any, the best open-access
// location of a DOI names. One client per cite_add call; it carries the
// contact address in its user agent and the `email` query value, as the
// service asks of every caller.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmora_http/http.hpp"

namespace velmora::cite {

// The public service; no trailing slash.
inline constexpr std::string_view kUnpaywallBaseUrl = "https://api.unpaywall.org";
// Per request, from its start to the end of the response body.
inline constexpr std::chrono::milliseconds kUnpaywallTimeout{5000};
inline constexpr std::uint32_t kUnpaywallMaxRedirects = 10;

struct UnpaywallOptions {
  std::string base_url{kUnpaywallBaseUrl};  // no trailing slash
  std::string contact;                      // not empty
  std::chrono::milliseconds timeout = kUnpaywallTimeout;
  // Largest response accepted, the PDF download included.
  std::uint64_t max_body_bytes = 0;
};

class UnpaywallClient {
 public:
  UnpaywallClient(std::string base_url, std::string contact, std::shared_ptr<const http::HttpTransport> http)
      : base_url_(std::move(base_url)), contact_(std::move(contact)), http_(std::move(http)) {}

  // GET {base}/v2/{doi}?email={contact}: the `url_for_pdf` of the answer's
  // `best_oa_location`. The error is why there is none, for the log only:
  // a DOI with a "." or ".." segment (no request is sent), a failed request,
  // a status outside 2xx, a body that is not such an object, no location or
  // no URL. Never throws; safe from several threads.
  [[nodiscard]] std::expected<std::string, std::string> pdf_url(std::string_view doi, std::stop_token stop = {}) const;

  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] const std::string& contact() const noexcept { return contact_; }
  // Also used for the PDF download, so both requests share its limits.
  [[nodiscard]] const http::HttpTransport& http() const noexcept { return *http_; }

 private:
  std::string base_url_;
  std::string contact_;
  std::shared_ptr<const http::HttpTransport> http_;
};

// A libcurl client with the user agent "velmora-cite/0.1 (mailto:<contact>)",
// the time limit, at most 10 redirects (never from https down to http) and
// the body cap. The error text says why it cannot be built.
[[nodiscard]] std::expected<UnpaywallClient, std::string> make_unpaywall_client(const UnpaywallOptions& options);

// {base}/v2/{doi in ASCII lower case, percent-encoded except "/"}?email=
// {contact, percent-encoded}; none when a segment of the DOI is "." or "..".
[[nodiscard]] std::optional<std::string> unpaywall_lookup_url(std::string_view base_url, std::string_view doi,
                                                              std::string_view contact);

// The `best_oa_location.url_for_pdf` of an answer body, or why there is none.
[[nodiscard]] std::expected<std::string, std::string> parse_unpaywall_answer(std::string_view body);

}  // namespace velmora::cite
