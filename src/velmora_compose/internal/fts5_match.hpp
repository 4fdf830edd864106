#pragma once
// The MATCH expression a workspace retriever's FTS5 search runs.
#include <string>
#include <string_view>

namespace velmora::compose::internal {

// The words of a query text (velmora_rag/words.hpp) as quoted terms joined
// with " OR ", so no text can change the query's syntax. Empty when the text
// holds no word.
[[nodiscard]] std::string fts5_match_expression(std::string_view text);

}  // namespace velmora::compose::internal
