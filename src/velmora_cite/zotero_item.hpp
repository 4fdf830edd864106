#pragma once
// Zotero items as the library sees them, and the mapping between items and
// bibliographic records. Only the item type, title, creators, date, DOI,
// ISBN, URL and publication title cross in either direction.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_cite/records.hpp"

namespace velmora::cite {

// One element of a pull's JSON array.
struct RawItem {
  std::string key;
  std::uint64_t version = 0;
  nlohmann::json data;  // null when absent
  std::optional<std::string> bibtex;
};

struct ZoteroCreator {
  std::string creator_type;
  std::string first_name;  // empty when absent
  std::string last_name;   // empty when absent
  friend bool operator==(const ZoteroCreator&, const ZoteroCreator&) = default;
};

struct ZoteroItem {
  std::string key;
  std::string item_type;  // empty when absent
  std::string title;      // empty when absent
  std::vector<ZoteroCreator> creators;
  std::optional<std::string> date;
  std::optional<std::string> doi;
  std::optional<std::string> isbn;
  std::optional<std::string> url;
  std::optional<std::string> publication_title;
  std::uint64_t version = 0;
  friend bool operator==(const ZoteroItem&, const ZoteroItem&) = default;
};

// The envelope of one pulled element: an object with `key` (string) and
// `version` (unsigned 64-bit), `data` any value, `bibtex` a string or null;
// other members ignored. The error names the member at fault.
[[nodiscard]] std::expected<RawItem, std::string> raw_item_from_json(const nlohmann::json& value);

// Reads one pulled item. Data members of the wrong JSON type count as
// absent and malformed creators are dropped, so this never fails.
[[nodiscard]] ZoteroItem parse_zotero_item(const RawItem& raw);

// The item-type table: Zotero names are matched exactly; anything else is
// misc, which goes out as "document".
[[nodiscard]] EntryType entry_type_from_zotero(std::string_view item_type) noexcept;
[[nodiscard]] std::string_view zotero_item_type(EntryType type) noexcept;

// The record an import writes. Never fails.
[[nodiscard]] Metadata zotero_item_to_metadata(const ZoteroItem& item);

// The item object of a create or an update: always exactly the eight keys
// DOI, ISBN, creators, date, itemType, publicationTitle, title, url (absent
// values as empty text). Never fails.
[[nodiscard]] nlohmann::json metadata_to_zotero_item(const Metadata& metadata);

}  // namespace velmora::cite
