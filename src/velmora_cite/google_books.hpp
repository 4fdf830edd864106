#pragma once
// The Google Books volume search answer for one ISBN and its mapping.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/records.hpp"

namespace velmora::cite {

struct GbIndustryId {
  std::string type;
  std::string identifier;
};

struct GbVolumeInfo {
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;
  std::optional<std::string> publisher;
  std::optional<std::string> published_date;
  std::vector<GbIndustryId> industry_identifiers;
};

// The "volumeInfo" of each item in order; none when the answer is malformed
// (not one JSON value, a repeated key, a wrong type, an item without
// "volumeInfo", an identifier without "type" or "identifier").
[[nodiscard]] std::optional<std::vector<GbVolumeInfo>> parse_google_books_answer(std::string_view text);

// True when an ISBN_13 or ISBN_10 identifier of the volume normalises to `isbn13`.
[[nodiscard]] bool gb_volume_lists_isbn(const GbVolumeInfo& volume, std::string_view isbn13);

[[nodiscard]] Metadata google_books_to_metadata(const GbVolumeInfo& volume, std::string_view isbn13);

}  // namespace velmora::cite
