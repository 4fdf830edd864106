/*
 * Checks, from a table of inputs and exact results, that free text becomes an FTS5 expression of
 * quoted words joined by OR, so that a colon or a word such as NEAR does not act as query syntax.
 */
#include "velmora_compose/internal/fts5_match.hpp"

#include <gtest/gtest.h>

namespace velmora::compose {
namespace {

TEST(Fts5MatchExpression, QuotesEveryWord) {
  struct Row {
    const char* text;
    const char* expr;
  };
  // Symbols and the malformed byte \xFF separate words; a combining accent stays in its word.
  const Row rows[] = {
      {"", ""},
      {"  ,;!? ", ""},
      {"alpha", "\"alpha\""},
      {"alpha beta", "\"alpha\" OR \"beta\""},
      {"text:alpha", "\"text\" OR \"alpha\""},
      {"a\"b", "\"a\" OR \"b\""},
      {"x_y-z", "\"x\" OR \"y\" OR \"z\""},
      {"naïve café", "\"naïve\" OR \"café\""},
      {"cafe\xCC\x81", "\"cafe\xCC\x81\""},
      {"日本語 テスト", "\"日本語\" OR \"テスト\""},
      {"AND OR NOT NEAR", "\"AND\" OR \"OR\" OR \"NOT\" OR \"NEAR\""},
      {"ab\xFF" "cd", "\"ab\" OR \"cd\""},
      {"€100 ∑x", "\"100\" OR \"x\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(internal::fts5_match_expression(row.text), row.expr);
  }
}

}  // namespace
}  // namespace velmora::compose
