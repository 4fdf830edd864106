/*
 * Converts in two steps on the way in and one on the way out. A pulled JSON element first passes a
 * strict envelope check that can fail, then a lenient reading of its data that cannot, and the
 * resulting item is mapped to metadata. The way out builds the item object straight from metadata.
 * Both directions share one type table and one author form, "Last, First", so a change to either
 * must keep the two in step.
 */
#include "velmora_cite/zotero_item.hpp"

#include <array>
#include <utility>

#include "velmora_cite/entry_text.hpp"
#include "velmora_common/decimal.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::cite {

namespace {

using nlohmann::json;

// Searched by name on the way in and by type on the way out, so each name and each type may stand
// here once; with a type listed twice, the first row would win going out. "document" is not listed
// and so comes in as Misc, which goes out as "document" again.
constexpr std::array<std::pair<std::string_view, EntryType>, 7> kItemTypes = {{
    {"journalArticle", EntryType::Article},
    {"conferencePaper", EntryType::Inproceedings},
    {"book", EntryType::Book},
    {"webpage", EntryType::Online},
    {"preprint", EntryType::Preprint},
    {"thesis", EntryType::Thesis},
    {"report", EntryType::Techreport},
}};

// A member that is a JSON string; any other type counts as absent.
std::optional<std::string> string_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing name part stays empty, but one of the wrong type drops the whole creator:
// {"creatorType":"author","lastName":"Doe"} is kept, while a "lastName" of 5 yields none.
std::optional<ZoteroCreator> read_creator(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto type = value.find("creatorType");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  ZoteroCreator c{type->get<std::string>(), {}, {}};
  for (auto [name, field] : {std::pair{"firstName", &c.first_name}, std::pair{"lastName", &c.last_name}}) {
    auto it = value.find(name);
    if (it == value.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return c;
}

// The first four bytes of the date as an unsigned number ("+" allowed).
std::optional<std::uint32_t> year_of(const std::optional<std::string>& date) {
  // "2021-05-03" gives 2021, "May 2021" gives none because "May " is no number, and "199" is too
  // short.
  if (!date || date->size() < 4) return std::nullopt;
  const auto year = common::parse_decimal_u64(std::string_view(*date).substr(0, 4));
  if (!year) return std::nullopt;
  return static_cast<std::uint32_t>(*year);  // four digits at most
}

// Undoes or_empty: an absent value goes out as empty text, so empty text coming in must count as
// absent again, or the record would hold blank fields.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::string or_empty(const std::optional<std::string>& s) { return s.value_or(std::string()); }

}  // namespace

std::expected<RawItem, std::string> raw_item_from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("item is not an object"));
  RawItem raw;
  auto key = value.find("key");
  if (key == value.end()) return std::unexpected(std::string("item has no `key`"));
  if (!key->is_string()) return std::unexpected(std::string("item `key` is not a string"));
  raw.key = key->get<std::string>();
  auto version = value.find("version");
  if (version == value.end()) return std::unexpected(std::string("item has no `version`"));
  // The JSON parser stores a non-negative integer as unsigned, so -1, 5.0 and "5" all fail here. A
  // value built in code from a signed int fails too, even when it is positive.
  if (!version->is_number_unsigned()) {
    return std::unexpected(std::string("item `version` is not an unsigned 64-bit integer"));
  }
  raw.version = version->get<std::uint64_t>();
  // Taken whatever its type; parse_zotero_item decides whether it is usable.
  if (auto data = value.find("data"); data != value.end()) raw.data = *data;
  if (auto bibtex = value.find("bibtex"); bibtex != value.end() && !bibtex->is_null()) {
    if (!bibtex->is_string()) return std::unexpected(std::string("item `bibtex` is not a string"));
    raw.bibtex = bibtex->get<std::string>();
  }
  return raw;
}

ZoteroItem parse_zotero_item(const RawItem& raw) {
  ZoteroItem item;
  item.key = raw.key;
  item.version = raw.version;
  const json& data = raw.data;
  // Without a data object only the key and version are set; the empty item type then maps to Misc.
  if (!data.is_object()) return item;
  item.item_type = string_member(data, "itemType").value_or(std::string());
  item.title = string_member(data, "title").value_or(std::string());
  item.date = string_member(data, "date");
  item.doi = string_member(data, "DOI");
  item.isbn = string_member(data, "ISBN");
  item.url = string_member(data, "url");
  item.publication_title = string_member(data, "publicationTitle");
  if (auto creators = data.find("creators"); creators != data.end() && creators->is_array()) {
    for (const auto& c : *creators) {
      if (auto creator = read_creator(c)) item.creators.push_back(std::move(*creator));
    }
  }
  return item;
}

EntryType entry_type_from_zotero(std::string_view item_type) noexcept {
  for (const auto& [name, type] : kItemTypes)
    if (name == item_type) return type;
  return EntryType::Misc;
}

std::string_view zotero_item_type(EntryType type) noexcept {
  for (const auto& [name, t] : kItemTypes)
    if (t == type) return name;
  return "document";
}

Metadata zotero_item_to_metadata(const ZoteroItem& item) {
  Metadata m;
  m.type = entry_type_from_zotero(item.item_type);
  m.title = item.title;
  for (const auto& c : item.creators) {
    // Editors, translators and other roles are left out, as the match on "author" is exact. The
    // order of the authors is kept.
    if (c.creator_type == "author") m.authors.push_back(c.last_name + ", " + c.first_name);
  }
  m.year = year_of(item.date);
  m.journal = non_empty(item.publication_title);
  m.isbn = non_empty(item.isbn);
  m.doi = non_empty(item.doi);
  m.url = non_empty(item.url);
  return m;
}

json metadata_to_zotero_item(const Metadata& metadata) {
  json creators = json::array();
  for (const auto& author : metadata.authors) {
    std::string first;
    std::string last;
    // Splits at the first comma only: "Doe, Jane" gives last "Doe" and first "Jane", and "Doe,
    // Jane, Jr." gives first "Jane, Jr.". A name without a comma, such as "Plato", goes whole and
    // untrimmed into the last name, leaving the first name empty.
    if (auto comma = author.find(','); comma != std::string::npos) {
      last = common::trim_white_space(std::string_view(author).substr(0, comma));
      first = common::trim_white_space(std::string_view(author).substr(comma + 1));
    } else {
      last = author;
    }
    creators.push_back({{"creatorType", "author"}, {"firstName", std::move(first)}, {"lastName", std::move(last)}});
  }
  // nlohmann's object keeps its keys sorted by bytes, which is the wire order.
  return json{
      {"DOI", or_empty(metadata.doi)},
      {"ISBN", or_empty(metadata.isbn)},
      {"creators", std::move(creators)},
      {"date", metadata.year ? std::to_string(*metadata.year) : std::string()},
      {"itemType", std::string(zotero_item_type(metadata.type))},
      {"publicationTitle", or_empty(metadata.journal)},
      {"title", metadata.title},
      {"url", or_empty(metadata.url)},
  };
}

}  // namespace velmora::cite
