#pragma once
// The Zotero Web API (version 3) client for one user library: pull the
// items, create one item, update one item. It never retries and never
// sleeps; rate limits, conflicts and rejected keys come back as CiteError.
//
// The API key travels only in the `Zotero-API-Key` header, marked secret:
// it is refused over plain http unless the host is loopback, dropped on a
// redirect to another origin, and never part of an error text. The user id
// (decimal digits) and item keys (eight of A-Z, 0-9) are checked before a
// URL is built; a bad one is ZoteroMalformed naming the field, with no
// request sent.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_cite/error.hpp"
#include "velmora_cite/zotero_item.hpp"
#include "velmora_http/http.hpp"

namespace velmora::cite {

// The public endpoint, used unless a caller names another base URL.
inline constexpr std::string_view kZoteroDefaultBaseUrl = "https://api.zotero.org";
// Items asked for per page.
inline constexpr std::size_t kZoteroPageSize = 100;
// A pull stops with an error rather than read more pages than this.
inline constexpr std::size_t kZoteroMaxPages = 1000;
// Rate-limit wait when the service names none.
inline constexpr std::uint64_t kZoteroDefaultRetryAfter = 60;

class ZoteroClient {
 public:
  // Read-only once built; share it by reference between threads.
  ZoteroClient(std::string base_url, std::string user_id, std::string api_key,
               std::shared_ptr<const http::HttpTransport> http);

  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] const std::string& user_id() const noexcept { return user_id_; }
  [[nodiscard]] const http::HttpTransport* http() const noexcept { return http_.get(); }
  // The key is reachable only to build the request header.
  [[nodiscard]] const std::string& api_key() const noexcept { return api_key_; }

 private:
  std::string base_url_;  // every trailing "/" removed
  std::string user_id_;
  std::string api_key_;  // secret
  std::shared_ptr<const http::HttpTransport> http_;
};

// Copies the texts, removes every trailing "/" from the base URL and builds
// a libcurl client with a 10-second whole-request limit and the user agent
// "velmora-cite/0.1". Never fails.
[[nodiscard]] ZoteroClient new_zotero_client(std::string_view base_url, std::string_view user_id,
                                             std::string_view api_key);

struct ZoteroPull {
  std::vector<ZoteroItem> items;  // every page, in response order
  std::uint64_t version = 0;      // store it only once every item is handled
};

struct CreateSlot {
  std::string key;
  std::uint64_t version = 0;
  friend bool operator==(const CreateSlot&, const CreateSlot&) = default;
};

// GET {base}/users/{user}/items?format=json&include=data%2Cbibtex&limit=100
// [&since=N], then the same with &start=100, &start=200, ... until a page
// holds fewer than 100 items or `Total-Results` is reached. The version is
// the first page's Last-Modified-Version, else `since`, else 0. Errors: Http
// ("zotero pull"), the status check's errors, Json for a body that is no
// array of items, ZoteroMalformed for a bad user id or more than 1,000
// pages. No items are returned on any error.
[[nodiscard]] std::expected<ZoteroPull, CiteError> zotero_pull(const ZoteroClient& client,
                                                               std::optional<std::uint64_t> since);

// POST {base}/users/{user}/items with the body [item]; the slot "0" of the
// reply's `successful`. Errors: Http ("zotero create"), the status check's
// errors, Json, ZoteroMalformed when there is no slot "0".
[[nodiscard]] std::expected<CreateSlot, CiteError> zotero_create_item(const ZoteroClient& client,
                                                                      const nlohmann::json& item);

// PATCH {base}/users/{user}/items/{key} with the item object, leaving out
// members that are empty text or an empty array so a push never blanks a
// field filled in Zotero; If-Unmodified-Since-Version when `known_version`
// is given. Returns the reply's Last-Modified-Version, 0 when absent. 412
// is ZoteroConflict (server version, 0 when absent); else Http ("zotero
// update") and the status check's errors.
[[nodiscard]] std::expected<std::uint64_t, CiteError> zotero_update_item(const ZoteroClient& client,
                                                                         std::string_view item_key,
                                                                         const nlohmann::json& item,
                                                                         std::optional<std::uint64_t> known_version);

// 429: ZoteroRateLimited (Retry-After seconds, 60 when absent or unusable);
// 401: ZoteroUnauthorised; 2xx: the response; else ZoteroMalformed
// "unexpected status <code> <reason phrase>".
[[nodiscard]] std::expected<http::Response, CiteError> check_zotero_response(
    http::Response response);

// Last-Modified-Version as a decimal number with an optional "+"; none when
// absent, empty or anything else.
[[nodiscard]] std::optional<std::uint64_t> last_modified_version(const http::Response& response);

// The header number rule: tab or visible ASCII only, an optional "+", then
// decimal digits that fit 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_header_number(std::string_view value) noexcept;

}  // namespace velmora::cite
