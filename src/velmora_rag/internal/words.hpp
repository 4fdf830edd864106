#pragma once
// How unit texts and query texts are cut into words, one rule for both: runs
// of letters, digits, non-spacing marks and private-use characters (the
// token characters of SQLite's unicode61 tokenizer, which the workspace
// retrievers' FTS5 files use). Everything else separates words.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::rag::internal {

// The words of `text` as written, in order. A malformed UTF-8 byte separates
// words, so every word is well-formed UTF-8.
[[nodiscard]] std::vector<std::string_view> lexical_query_words(std::string_view text);

// Longest full-text term in bytes: the index's own limit on a term is 245
// bytes, and the prefixed exact-value terms need room beside it.
inline constexpr std::size_t kMaxTermBytes = 240;

// The full-text terms of `text`: its words case-folded (Unicode simple
// folding, accents kept), each cut to kMaxTermBytes on a character boundary,
// repeats kept, in order.
[[nodiscard]] std::vector<std::string> lexical_terms(std::string_view text);

}  // namespace velmora::rag::internal
