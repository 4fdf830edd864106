/*
 * Pins the exact bytes that canonical_json() writes, because content hashes are taken over them
 * and any change in spelling would change the hashes. The cases cover key order, number formats,
 * string escapes and one complete hashed object. Tables run under SCOPED_TRACE, so a failing row
 * is named and the remaining rows still run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "hypergraph_core/canonical_json.hpp"

namespace hc = velmora::hypergraph_core;
using nlohmann::json;

TEST(CanonicalJsonTest, SortsKeysAtEveryDepthWithoutWhitespace) {
  auto a = json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  auto b = json::parse(R"( { "a" : { "c" : 3 , "d" : 2 } , "b" : 1 } )");
  EXPECT_EQ(hc::canonical_json(a), R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(hc::canonical_json(a), hc::canonical_json(b));
  // Only object keys are sorted; array order carries meaning and must survive.
  EXPECT_NE(hc::canonical_json(json::parse("[1,2]")), hc::canonical_json(json::parse("[2,1]")));
  // Keys sort by bytes, not by alphabet: "B" (0x42) comes before "a" (0x61), "a" before its
  // extension "aa", and "é", whose first UTF-8 byte is 0xC3, comes last.
  EXPECT_EQ(hc::canonical_json(json::parse(R"({"aa":0,"a":1,"B":2,"z":3,"é":4})")),
            R"({"B":2,"a":1,"aa":0,"z":3,"é":4})");
  EXPECT_EQ(hc::canonical_json(json::parse(R"([{},[],null,true,false,""])")), R"([{},[],null,true,false,""])");
}

TEST(CanonicalJsonTest, NodeHashVector) {
  // The members are deliberately out of order, so the digest below is reached only if sorting
  // happens before hashing.
  auto hashed = json::parse(R"({"kind":"velmora.claim.assertion","schema_version":{"major":0,"minor":1},"attrs":{"text":"x"}})");
  auto bytes = hc::canonical_json(hashed);
  EXPECT_EQ(bytes, R"({"attrs":{"text":"x"},"kind":"velmora.claim.assertion","schema_version":{"major":0,"minor":1}})");
  EXPECT_EQ(bytes.size(), 94u);
  // b3sum of the 94 bytes.
  EXPECT_EQ(hc::content_hash(bytes), "65ab1a27c2f9d3d8656327f6152e8370e72f3fa4dd588e1c0a31d980097fdfa0");
}

// Integers and doubles stay distinguishable: 100 and 100.0 are written differently. The rows on
// either side of a format switch matter most: 1e15 is written out while 1e16 takes an exponent,
// and 0.00001 is written out while 0.000001 becomes 1e-6. NaN has no JSON form and becomes null.
// The parsed big integer is one above the uint64 maximum, so it is read as a double and loses its
// integer spelling.
TEST(CanonicalJsonTest, Numbers) {
  struct Row {
    const char* name;
    json value;
    const char* expected;
  };
  const Row rows[] = {
      {"int 100", json(100), "100"},
      {"double 100.0", json(100.0), "100.0"},
      {"zero", json(0.0), "0.0"},
      {"negative zero", json(-0.0), "-0.0"},
      {"1.5", json(1.5), "1.5"},
      {"-1.5", json(-1.5), "-1.5"},
      {"123456789.125", json(123456789.125), "123456789.125"},
      {"1e15", json(1e15), "1000000000000000.0"},
      {"1e16", json(1e16), "1e+16"},
      {"0.001", json(0.001), "0.001"},
      {"0.00001", json(0.00001), "0.00001"},
      {"0.000001", json(0.000001), "1e-6"},
      {"1.5e-7", json(1.5e-7), "1.5e-7"},
      {"0.1", json(0.1), "0.1"},
      {"max double", json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"min subnormal", json(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {"-2.5e20", json(-2.5e20), "-2.5e+20"},
      {"int64 min", json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"negative int", json(-7), "-7"},
      {"nan", json(std::nan("")), "null"},
      {"parsed 1.0", json::parse("1.0"), "1.0"},
      {"parsed 1e2", json::parse("1e2"), "100.0"},
      {"parsed big int", json::parse("18446744073709551616"), "1.8446744073709552e+19"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hc::canonical_json(row.value), row.expected);
  }
}

TEST(CanonicalJsonTest, StringEscapes) {
  struct Row {
    const char* name;
    // The input is a std::string so that the U+0000 row can hold its one zero byte; built from a
    // plain C string it would be empty.
    std::string input, expected;
  };
  const Row rows[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"U+0001", std::string("\x01", 1), R"("\u0001")"},
      {"U+0000", std::string("\0", 1), R"("\u0000")"},
      {"U+001B", "\x1b", R"("\u001b")"},
      {"U+001F", "\x1f", R"("\u001f")"},
      {"slash unchanged", "a/b", R"("a/b")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"e-acute raw", "\xc3\xa9", "\"\xc3\xa9\""},
      {"U+2028 raw", "\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
      {"mixed", "\tx\x01/\xc3\xa9\xe2\x80\xa8", "\"\\tx\\u0001/\xc3\xa9\xe2\x80\xa8\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hc::canonical_json(json(row.input)), row.expected);
    // Keys use the same escapes.
    json obj = json::object();
    obj[row.input] = 1;
    EXPECT_EQ(hc::canonical_json(obj), "{" + row.expected + ":1}");
  }
}

TEST(CanonicalJsonTest, ShortestDigitsReadBack) {
  // Every written double parses back to the same bits.
  const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-5, 9.999999999999999e14, 123e-300, 4.35, 1e21, 5e-7};
  for (double d : values) {
    SCOPED_TRACE(d);
    auto text = hc::canonical_json(json(d));
    // EXPECT_EQ compares doubles exactly, without a tolerance, so losing even the last bit fails.
    EXPECT_EQ(std::stod(text), d);
  }
}
