#pragma once
// The Open Library books API record of one ISBN and its mapping.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/records.hpp"

namespace velmora::cite {

struct OlIdentifiers {
  std::optional<std::vector<std::string>> isbn_13;
  std::optional<std::vector<std::string>> isbn_10;
};

struct OlBook {
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;     // each author's "name"
  std::optional<std::string> publish_date;
  std::vector<std::string> publishers;  // each publisher's "name"
  std::optional<OlIdentifiers> identifiers;
};

// The book under "ISBN:<isbn13>"; an outer none when the answer is
// malformed, an inner none when the key is missing.
[[nodiscard]] std::optional<std::optional<OlBook>> parse_openlibrary_answer(std::string_view text,
                                                                            std::string_view isbn13);

// True when one of the book's ISBN-13s, then ISBN-10s, normalises to `isbn13`.
[[nodiscard]] bool ol_book_lists_isbn(const OlBook& book, std::string_view isbn13);

// Type book, "title: subtitle", authors as "Last, First ...", the first
// year 1900..2199 found in publish_date, the first publisher, `isbn13`.
[[nodiscard]] Metadata ol_to_metadata(const OlBook& book, std::string_view isbn13);

// One name in the library's "Last, First" form (unchanged when it already
// holds a comma).
[[nodiscard]] std::string ol_author_name(std::string_view name);

// The first four ASCII digits in a row worth 1900..2199.
[[nodiscard]] std::optional<std::uint32_t> ol_year(std::string_view publish_date);

}  // namespace velmora::cite
