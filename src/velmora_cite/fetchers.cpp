/*
 * Supplies the HTTP client that metadata fetchers send through, and an ISBN lookup that asks a
 * second source when the first has no record.
 */
#include "velmora_cite/fetchers.hpp"

#include "velmora_cite/config.hpp"

namespace velmora::cite {

std::expected<HttpClient, std::string> make_fetcher_client(std::string_view contact,
                                                           std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.user_agent = contact_user_agent(contact);
  options.timeout = timeout;
  // No redirects: a 3xx is an answer the fetchers judge by its status.
  options.max_redirects = 0;
  auto client = http::make_curl_transport(std::move(options));
  if (!client) return std::unexpected(client.error().message());
  return std::move(*client);
}

FetchOutcome IsbnChain::fetch(IdentifierKind kind, std::string_view identifier, std::stop_token stop) const {
  if (kind != IdentifierKind::Isbn) return std::nullopt;
  auto primary = primary_->fetch(kind, identifier, stop);
  // An error from the primary is returned too, so the fallback is asked only after a successful
  // answer holding no record.
  if (!primary || *primary) return primary;
  return fallback_->fetch(kind, identifier, stop);
}

}  // namespace velmora::cite
