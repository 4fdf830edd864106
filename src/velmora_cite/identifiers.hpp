#pragma once
// Identifier kinds and their normal forms. The normalisers are pure and
// never fail; callers report an empty or missing normal form themselves.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::cite {

enum class IdentifierKind : std::uint8_t { Doi, Arxiv, Isbn, Url };

// "doi", "arxiv", "isbn", "url".
[[nodiscard]] std::string_view to_string(IdentifierKind kind) noexcept;

// Trimmed of Unicode white space, ASCII capitals lowered, then at most one
// resolver prefix ("https://doi.org/", "http://doi.org/", the "dx." forms,
// "doi:") removed. The rest is kept as it is, not validated.
[[nodiscard]] std::string normalise_doi(std::string_view text);

// Trimmed, then the exact prefixes "arXiv:", "arxiv:", "ArXiv:" removed,
// each as often as it repeats, in that order. Case and version stay.
[[nodiscard]] std::string normalise_arxiv_id(std::string_view text);

// The ISBN-13 as 13 ASCII digits. An ISBN-10 becomes "978" + its first nine
// digits + the EAN-13 check digit (its own check character is not looked
// at); an ISBN-13 must carry a correct check digit. None otherwise.
[[nodiscard]] std::optional<std::string> normalise_isbn(std::string_view text);

// The ASCII digits of `text`, in order.
[[nodiscard]] std::string isbn_digits(std::string_view text);

// The DOI as a URL path: every byte outside the unreserved set and "/"
// percent-encoded, so "?", "#" or "%" can never start a query or fragment.
// None when a "/"-separated segment is "." or "..", which a URL parser would
// resolve into another path: such a DOI is not requested at all.
[[nodiscard]] std::optional<std::string> doi_url_path(std::string_view doi);

}  // namespace velmora::cite
