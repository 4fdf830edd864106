#pragma once
// How unit texts and query texts are cut into words, one rule for both the
// full-text index and the workspace retrievers' FTS5 queries: runs of
// letters, digits, non-spacing marks and private-use characters (the token
// characters of SQLite's unicode61 tokenizer, which those FTS5 files use).
// Everything else separates words.
#include <string_view>
#include <vector>

namespace velmora::rag {

// The words of `text` as written, in order. An ill-formed UTF-8 stretch
// separates words, so every word is well-formed UTF-8.
[[nodiscard]] std::vector<std::string_view> lexical_query_words(std::string_view text);

}  // namespace velmora::rag
