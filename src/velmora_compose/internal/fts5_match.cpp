#include "velmora_compose/internal/fts5_match.hpp"

#include "velmora_rag/words.hpp"

namespace velmora::compose::internal {

std::string fts5_match_expression(std::string_view text) {
  std::string expr;
  for (std::string_view word : rag::lexical_query_words(text)) {
    if (!expr.empty()) expr += " OR ";
    expr += '"';
    // No token character is a quote, but double any anyway: that is FTS5's
    // only escape inside a string.
    for (char ch : word) {
      if (ch == '"') expr += '"';
      expr += ch;
    }
    expr += '"';
  }
  return expr;
}

}  // namespace velmora::compose::internal
