/*
 * Turns a DOI into the address of an open-access PDF with one GET request. The client builds the
 * lookup URL, sends it, and hands the body of a successful reply to the JSON parser. URL building
 * and parsing are free functions that do no network work, so they can be used without a client.
 * Failures travel as plain text, each step having its own wording.
 */
#include "velmora_cite/unpaywall.hpp"

#include "velmora_common/json_read.hpp"

#include <nlohmann/json.hpp>

#include "velmora_cite/config.hpp"
#include "velmora_cite/identifiers.hpp"

namespace velmora::cite {


std::optional<std::string> unpaywall_lookup_url(std::string_view base_url, std::string_view doi,
                                                std::string_view contact) {
  // Folds A to Z by hand, so the result does not depend on the locale and bytes outside ASCII stay
  // as they are. "10.1000/ABC" gives the path "/v2/10.1000/abc".
  std::string lower(doi);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto path = doi_url_path(lower);
  if (!path) return std::nullopt;
  return std::string(base_url) + "/v2/" + *path + "?email=" + http::percent_encode(contact);
}

std::expected<std::string, std::string> parse_unpaywall_answer(std::string_view body) {
  auto read = common::read_json(body);
  if (!read) return std::unexpected("answer is not JSON");
  const nlohmann::json& doc = *read;
  if (!doc.is_object()) return std::unexpected("answer is not a JSON object");
  auto loc = doc.find("best_oa_location");
  // A missing location and an explicit null both mean that none is known. Null is tested before
  // the object check so that it isn't reported as a malformed answer.
  if (loc == doc.end() || loc->is_null()) return std::unexpected("no best_oa_location");
  if (!loc->is_object()) return std::unexpected("best_oa_location is not an object");
  auto url = loc->find("url_for_pdf");
  if (url == loc->end() || url->is_null()) return std::unexpected("no url_for_pdf");
  if (!url->is_string()) return std::unexpected("url_for_pdf is not a string");
  // An empty string passes these checks and is returned as it is.
  return url->get<std::string>();
}

std::expected<std::string, std::string> UnpaywallClient::pdf_url(std::string_view doi, std::stop_token stop) const {
  auto url = unpaywall_lookup_url(base_url_, doi, contact_);
  if (!url) return std::unexpected("DOI has a dot segment; not looked up");
  http::Request req;
  req.url = std::move(*url);
  // Hands the caller's stop token to the transport along with the request.
  req.stop = std::move(stop);
  auto resp = http_->send(req);
  if (!resp) return std::unexpected("lookup failed: " + resp.error().message());
  if (!resp->success()) return std::unexpected("lookup answered status " + std::to_string(resp->status));
  return parse_unpaywall_answer(resp->body);
}

std::expected<UnpaywallClient, std::string> make_unpaywall_client(const UnpaywallOptions& options) {
  http::ClientOptions o;
  o.user_agent = contact_user_agent(options.contact);
  o.timeout = options.timeout;
  o.max_redirects = kUnpaywallMaxRedirects;
  // Zero leaves the transport's own default cap in place; it does not mean a cap of zero bytes.
  if (options.max_body_bytes > 0) o.max_body_bytes = options.max_body_bytes;
  auto transport = http::make_curl_transport(std::move(o));
  if (!transport) return std::unexpected(transport.error().message());
  return UnpaywallClient(options.base_url, options.contact, std::move(*transport));
}

}  // namespace velmora::cite
