#include <gtest/gtest.h>

#include "hypergraph_core/canonical_json.hpp"
#include "hypergraph_core/internal/json_reader.hpp"
#include "support/repeat_text.hpp"

using velmora::test_support::repeat;

namespace hc = hypergraph_core;
using hc::internal::read_json;
using nlohmann::json;

// The store's reader must give the same values as nlohmann's parser on
// everything both accept, including the integer/double split.
TEST(JsonReaderTest, AgreesWithNlohmannOnValidText) {
  const char* texts[] = {
      "null", "true", "false", "0", "-1", "42", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1.5", "-2.25e-3", "1E+2", "1e-7", "0.1",
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u2028\ud83d\ude00")", "\"\xc3\xa9 raw\"",
      "[]", "{}", " [1, [2, [3, {}]]] ", R"({"b":1,"a":{"d":[true,null],"c":"x"}})",
      "\t\r\n{\"k\" : \"v\" }\n", R"({"a":1,"a":2})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto mine = read_json(text);
    ASSERT_TRUE(mine) << mine.error();
    auto theirs = json::parse(text);
    EXPECT_EQ(*mine, theirs);
    EXPECT_EQ(mine->type(), theirs.type());
    EXPECT_EQ(hc::canonical_json(*mine), hc::canonical_json(theirs));
  }
}

TEST(JsonReaderTest, RefusesInvalidText) {
  const char* texts[] = {
      "",        " ",        "{",          "[1,]",       "{\"a\":}",  "{\"a\" 1}", "{a:1}",     "[1 2]",
      "01",      "1.",       ".5",         "1e",         "-",         "+1",        "tru",       "nul",
      "\"abc",   "\"\\x\"",  "\"\\u12\"",  "\"\\ud800\"", "\"\\udc00\"", "\"a\nb\"", "{} x",      "1 2",
      "NaN",     "Infinity", "1e400",      "[",          "{\"a\":1,}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto r = read_json(text);
    EXPECT_FALSE(r) << hc::canonical_json(*r);
  }
  EXPECT_EQ(read_json("{} x").error(), "trailing characters at line 1 column 3");
  EXPECT_EQ(read_json("{\n\"a\" 1}").error(), "expected `:` at line 2 column 4");
}

TEST(JsonReaderTest, EdgeValues) {
  // "-0" reads as a double, like "-0.0"; tiny exponents underflow to zero.
  auto negative_zero = read_json("-0");
  ASSERT_TRUE(negative_zero);
  EXPECT_EQ(hc::canonical_json(*negative_zero), "-0.0");
  EXPECT_EQ(hc::canonical_json(*read_json("1e-400")), "0.0");

  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_TRUE(read_json(deep));
  std::string deeper(129, '[');
  deeper += std::string(129, ']');
  ASSERT_FALSE(read_json(deeper));
  EXPECT_EQ(read_json(deeper).error().rfind("recursion limit exceeded", 0), 0u);
}

TEST(JsonReaderTest, StoredTextsNestedFarPastTheLimitAreRefused) {
  for (std::size_t times : {10, 100, 1000}) {
    const std::size_t d = 128 * times;
    for (const auto& text : {repeat("[", d) + repeat("]", d), repeat(R"({"a":)", d) + "1" + repeat("}", d),
                             repeat("[", d)}) {
      SCOPED_TRACE(text.substr(0, 6) + " x" + std::to_string(times));
      auto v = read_json(text);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().rfind("recursion limit exceeded", 0), 0u) << v.error();
    }
  }
}
