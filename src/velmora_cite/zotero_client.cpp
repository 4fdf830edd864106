/*
 * Talks to the Zotero web API for one user: pulls items page by page, creates an item and patches
 * an item. Each operation checks the ids that go into the path and the transport pointer before it
 * sends anything. Replies then go through one status check, which turns rate limits, refused keys
 * and other failures into CiteError values, and what passes is parsed. Library versions read from
 * reply headers are handed back to the caller, who passes them in again as `since` or
 * `known_version`.
 */
#include "velmora_cite/zotero_client.hpp"

#include <chrono>
#include <utility>

#include "velmora_common/decimal.hpp"
#include "velmora_common/json_lines_channel.hpp"

namespace velmora::cite {

namespace {

using nlohmann::json;

// The operation text tells the caller which step failed; a lost body gets its own wording, such as
// "zotero pull body".
CiteError http_error(std::string_view operation, const http::HttpError& e) {
  return CiteError::Http{std::string(operation), InnerError{e.message(), static_cast<int>(e.kind())}};
}

CiteError json_error(std::string message) { return CiteError::Json{InnerError{std::move(message), 0}}; }

CiteError malformed(std::string reason) { return CiteError::ZoteroMalformed{std::move(reason)}; }

// Both become path segments unencoded, so only these forms are let through.
std::optional<CiteError> check_user_id(std::string_view user_id) {
  // The loop below accepts an empty string, which would give the path "/users//items", so it is
  // refused here.
  if (user_id.empty()) return malformed("user id is empty");
  for (char c : user_id)
    if (c < '0' || c > '9') return malformed("user id is not all decimal digits");
  return std::nullopt;
}

std::optional<CiteError> check_item_key(std::string_view key) {
  // "ABCD2345" passes; "abcd2345" and "ABCD234" do not. A slash or a question mark can't get
  // through to change the request path.
  bool ok = key.size() == 8;
  for (char c : key) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  if (!ok) return malformed("item key is not eight characters of A-Z and 0-9");
  return std::nullopt;
}

// Each request starts here, so the key and the API version header are set in one place.
http::Request base_request(const ZoteroClient& client, http::Method method, std::string url) {
  http::Request req;
  req.method = method;
  req.url = std::move(url);
  req.headers.push_back({"Zotero-API-Key", client.api_key(), true});
  req.headers.push_back({"Zotero-API-Version", "3", false});
  return req;
}

std::string items_url(const ZoteroClient& client) { return client.base_url() + "/users/" + client.user_id() + "/items"; }

std::expected<std::vector<ZoteroItem>, CiteError> parse_items(std::string_view text) {
  auto value = common::parse_json(text);
  if (!value) return std::unexpected(json_error(value.error()));
  if (!value->is_array()) return std::unexpected(json_error("expected an array of items"));
  std::vector<ZoteroItem> items;
  items.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto raw = raw_item_from_json((*value)[i]);
    // One unreadable item fails the whole list, and the index in the text says which one. Skipping
    // it would let a pull look complete without it.
    if (!raw) return std::unexpected(json_error(raw.error() + " at index " + std::to_string(i)));
    items.push_back(parse_zotero_item(*raw));
  }
  return items;
}

std::expected<CreateSlot, CiteError> parse_create_response(std::string_view text) {
  auto value = common::parse_json(text);
  if (!value) return std::unexpected(json_error(value.error()));
  if (!value->is_object()) return std::unexpected(json_error("create response is not an object"));
  auto successful = value->find("successful");
  // A reply without the map gets the same error as one whose map has no slot "0", since in both
  // cases the item was not created.
  if (successful == value->end()) return std::unexpected(malformed("create response had no `successful.0` slot"));
  if (!successful->is_object()) return std::unexpected(json_error("`successful` is not an object"));
  std::optional<CreateSlot> first;
  // Every slot must have its form, as a typed reading of the map would insist.
  for (const auto& [name, slot] : successful->items()) {
    if (!slot.is_object()) return std::unexpected(json_error("slot " + name + " is not an object"));
    auto key = slot.find("key");
    if (key == slot.end() || !key->is_string()) {
      return std::unexpected(json_error("slot " + name + " has no string `key`"));
    }
    auto version = slot.find("version");
    // The JSON parser holds non-negative integers as unsigned, so 5 passes while -5 and 5.0 are
    // refused.
    if (version == slot.end() || !version->is_number_unsigned()) {
      return std::unexpected(json_error("slot " + name + " has no unsigned `version`"));
    }
    // Slots are named by position in the posted array. One item is posted, so its result is in
    // slot "0".
    if (name == "0") first = CreateSlot{key->get<std::string>(), version->get<std::uint64_t>()};
  }
  if (!first) return std::unexpected(malformed("create response had no `successful.0` slot"));
  return *first;
}

// Covers "" and [] alone; null, {}, 0 and false count as values.
bool is_empty_value(const json& v) { return (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty()); }

}  // namespace

ZoteroClient::ZoteroClient(std::string base_url, std::string user_id, std::string api_key,
                           std::shared_ptr<const http::HttpTransport> http)
    : base_url_(std::move(base_url)), user_id_(std::move(user_id)), api_key_(std::move(api_key)),
      http_(std::move(http)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

ZoteroClient new_zotero_client(std::string_view base_url, std::string_view user_id, std::string_view api_key) {
  http::ClientOptions options;
  options.user_agent = "velmora-cite/0.1";
  options.timeout = std::chrono::seconds(10);
  // Same-origin hops keep the key; the transport drops it on any other.
  options.max_redirects = 10;
  auto transport = http::make_curl_transport(std::move(options));
  // The fixed options cannot make the transport fail; keep a null one if it
  // ever does, so every request answers with an error instead.
  std::shared_ptr<const http::HttpTransport> t = transport ? std::move(*transport) : nullptr;
  return ZoteroClient(std::string(base_url), std::string(user_id), std::string(api_key), std::move(t));
}

// Bytes other than tab and printable ASCII make the value unreadable before the decimal parser
// sees it.
std::optional<std::uint64_t> parse_header_number(std::string_view value) noexcept {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
  }
  return common::parse_decimal_u64(value);
}

std::optional<std::uint64_t> last_modified_version(const http::Response& response) {
  auto value = response.header("Last-Modified-Version");
  if (!value) return std::nullopt;
  return parse_header_number(*value);
}

// Returns the response itself on success, so callers can go on to read its headers and body.
// Status 412 has no case here and would come out as malformed, which is why zotero_update_item
// tests for it first.
std::expected<http::Response, CiteError> check_zotero_response(http::Response response) {
  if (response.status == 429) {
    std::uint64_t wait = kZoteroDefaultRetryAfter;
    // A missing header and one that is not a plain number, such as an HTTP date, both give the
    // default wait.
    if (auto h = response.header("Retry-After")) wait = parse_header_number(*h).value_or(kZoteroDefaultRetryAfter);
    return std::unexpected(CiteError::ZoteroRateLimited{wait});
  }
  if (response.status == 401) return std::unexpected(CiteError::ZoteroUnauthorised{});
  if (response.success()) return response;
  auto reason = http::canonical_reason(response.status);
  return std::unexpected(malformed("unexpected status " + std::to_string(response.status) + " " +
                                   std::string(reason.value_or("<unknown status code>"))));
}

// Collects the pages into one list and returns it with the version to use as the next `since`. An
// error on a later page discards the items gathered so far.
std::expected<ZoteroPull, CiteError> zotero_pull(const ZoteroClient& client, std::optional<std::uint64_t> since) {
  if (auto bad = check_user_id(client.user_id())) return std::unexpected(*bad);
  if (client.http() == nullptr) {
    return std::unexpected(CiteError::Http{"zotero pull", InnerError{"HTTP client could not be built", 0}});
  }
  std::vector<std::pair<std::string, std::string>> query = {
      {"format", "json"}, {"include", "data,bibtex"}, {"limit", std::to_string(kZoteroPageSize)}};
  if (since) query.emplace_back("since", std::to_string(*since));
  const std::string first_query = http::form_urlencode(query);

  ZoteroPull pull;
  // A library larger than one page arrives over several; stopping early
  // would let the caller store a version past items it never saw.
  for (std::size_t page = 0;; ++page) {
    // Bounds the loop in case the server keeps sending full pages. Reaching the bound is an error,
    // not a short result, so the caller does not take a partial list for the whole.
    if (page == kZoteroMaxPages) {
      return std::unexpected(malformed("pull stopped after " + std::to_string(kZoteroMaxPages) + " pages"));
    }
    std::string url = items_url(client) + "?" + first_query;
    // The offset counts items, not pages: page 2 starts at twice the page size. The first request
    // leaves it out.
    if (page > 0) url += "&start=" + std::to_string(page * kZoteroPageSize);
    auto sent = client.http()->send(base_request(client, http::Method::Get, std::move(url)));
    // A reply whose head arrived is checked by its status and headers even
    // when its body then broke off; only the body's reading fails then.
    if (!sent && sent.error().head() == nullptr) return std::unexpected(http_error("zotero pull", sent.error()));
    auto checked = check_zotero_response(sent ? std::move(*sent) : *sent.error().head());
    if (!checked) return std::unexpected(checked.error());
    // Taken from the first page alone. If the library changes during the pull, a later page may
    // show a higher version, and storing that could hide changes to pages already read. Without a
    // readable header the old `since` is kept, or 0 on a first pull.
    if (page == 0) pull.version = last_modified_version(*checked).value_or(since.value_or(0));
    // Comes after the status check, so a 429 or 401 whose body broke off is still reported as
    // such.
    if (!sent) return std::unexpected(http_error("zotero pull body", sent.error()));
    auto items = parse_items(checked->text());
    if (!items) return std::unexpected(items.error());
    const std::size_t count = items->size();
    pull.items.insert(pull.items.end(), std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
    // A page that isn't full is the last one. This also ends the loop on an empty page.
    if (count < kZoteroPageSize) break;
    if (auto total = checked->header("Total-Results")) {
      // Saves one request when the total is an exact multiple of the page size. If the header is
      // absent or unreadable, the next page simply comes back empty.
      if (auto n = parse_header_number(*total); n && pull.items.size() >= *n) break;
    }
  }
  return pull;
}

std::expected<CreateSlot, CiteError> zotero_create_item(const ZoteroClient& client, const json& item) {
  if (auto bad = check_user_id(client.user_id())) return std::unexpected(*bad);
  if (client.http() == nullptr) {
    return std::unexpected(CiteError::Http{"zotero create", InnerError{"HTTP client could not be built", 0}});
  }
  auto req = base_request(client, http::Method::Post, items_url(client));
  req.headers.push_back({"Content-Type", "application/json", false});
  // The item is wrapped in an array of one, as the endpoint takes lists. The replace handler swaps
  // invalid UTF-8 for the replacement character, where the default handler would throw.
  req.body = json::array({item}).dump(-1, ' ', false, json::error_handler_t::replace);
  auto sent = client.http()->send(req);
  if (!sent && sent.error().head() == nullptr) return std::unexpected(http_error("zotero create", sent.error()));
  auto checked = check_zotero_response(sent ? std::move(*sent) : *sent.error().head());
  if (!checked) return std::unexpected(checked.error());
  if (!sent) return std::unexpected(http_error("zotero create body", sent.error()));
  return parse_create_response(checked->text());
}

std::expected<std::uint64_t, CiteError> zotero_update_item(const ZoteroClient& client, std::string_view item_key,
                                                           const json& item,
                                                           std::optional<std::uint64_t> known_version) {
  if (auto bad = check_user_id(client.user_id())) return std::unexpected(*bad);
  if (auto bad = check_item_key(item_key)) return std::unexpected(*bad);
  if (client.http() == nullptr) {
    return std::unexpected(CiteError::Http{"zotero update", InnerError{"HTTP client could not be built", 0}});
  }
  // Works on a copy, since empty fields are removed before sending. A PATCH leaves unnamed fields
  // as they are, so an empty local value does not wipe the one stored in Zotero. Nested empty
  // values are still sent.
  json body = item;
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end();) {
      // Erasing returns the next element, so the iterator must not be advanced again in this
      // branch.
      if (is_empty_value(*it)) it = body.erase(it);
      else ++it;
    }
  }
  auto req = base_request(client, http::Method::Patch, items_url(client) + "/" + std::string(item_key));
  req.headers.push_back({"Content-Type", "application/json", false});
  // Makes the server refuse the write with 412 if the item has changed since that version. With no
  // known version the header is left out and the request carries no such condition.
  if (known_version) req.headers.push_back({"If-Unmodified-Since-Version", std::to_string(*known_version), false});
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto sent = client.http()->send(req);
  // Only the head counts here: a body that breaks off after it changes nothing.
  if (!sent && sent.error().head() == nullptr) return std::unexpected(http_error("zotero update", sent.error()));
  // Refers into `sent`, which must stay alive and unmoved until the last use of this reference.
  const http::Response& head = sent ? *sent : *sent.error().head();
  // The conflict carries the server's current version where the header gives one, else 0.
  if (head.status == 412) return std::unexpected(CiteError::ZoteroConflict{last_modified_version(head).value_or(0)});
  auto checked = check_zotero_response(head);
  if (!checked) return std::unexpected(checked.error());
  // The write has succeeded at this point, so an unreadable version gives 0 and not an error.
  return last_modified_version(*checked).value_or(0);
}

}  // namespace velmora::cite
