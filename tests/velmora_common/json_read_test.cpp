/*
 * Gives the same texts to the plain, ordered, recording and bounds-only readers and checks that
 * they accept and refuse alike, with the expected message and position. Small generators build
 * texts at the nesting limit and far past it, and nlohmann's own parse is the reference for
 * values. Trailing spaces turn a short text into a long one, which takes the other parser, so one
 * table covers both. The last tests cover repeated members and the limits on memory that a text
 * can claim.
 */
#include "velmora_common/json_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velmora_common/utf8.hpp"
#include "support/repeat_text.hpp"

using velmora::test_support::repeat;

namespace velmora::common {

// So a failed comparison of records names them.
void PrintTo(const JsonDuplicate& d, std::ostream* os) { *os << "{\"" << d.parent << "\", \"" << d.key << "\"}"; }

namespace {

// The error text asserted below spells this limit out as 128, so changing the constant also means
// changing that message. Arrays and objects both count towards it.
constexpr std::size_t kLimit = kMaxNestingDepth;

std::string arrays(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }
// The innermost 1 adds no level: objects(2) is {"a":{"a":1}}, two deep.
std::string objects(std::size_t depth) { return repeat("{\"a\":", depth) + "1" + repeat("}", depth); }
// Each repeat adds an object and an array, two levels, so an odd depth is rounded down: mixed(5)
// nests only 4.
std::string mixed(std::size_t depth) {
  return repeat("{\"k\":[", depth / 2) + "null" + repeat("]}", depth / 2);
}
// Deep and never closed: the reader must stop at the limit, not at the end.
std::string unclosed(std::size_t depth) { return repeat("[", depth); }

TEST(ReadJson, RefusesNestingPastTheLimitAtEveryScale) {
  struct Shape {
    const char* name;
    std::string (*make)(std::size_t);
  };
  const Shape shapes[] = {{"arrays", arrays}, {"objects", objects}, {"mixed", mixed}, {"unclosed", unclosed}};
  for (const auto& shape : shapes) {
    // From 1280 up to 128000 levels: a reader that recursed for each bracket before checking would
    // risk running out of stack at the top end.
    for (std::size_t times : {10, 100, 1000}) {
      SCOPED_TRACE(std::string(shape.name) + " x" + std::to_string(times));
      const std::string text = shape.make(kLimit * times);
      auto plain = read_json(text);
      ASSERT_FALSE(plain);
      // Only the start is compared, because the column where the limit is crossed depends on the
      // shape.
      EXPECT_TRUE(plain.error().starts_with("nesting deeper than 128 levels at line 1 column ")) << plain.error();
      // Both modes that track member names must keep the same limit as the plain read.
      for (auto mode : {JsonDuplicates::Refuse, JsonDuplicates::Record}) {
        EXPECT_FALSE(read_json_as<nlohmann::json>(text, {.duplicates = mode}));
      }
      EXPECT_FALSE(read_ordered_json(text));
      EXPECT_FALSE(check_json_bounds(text));
    }
  }
}

TEST(ReadJson, TakesTheLimitItselfAndNeverBuildsDeeper) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  // The last row wraps arrays(128) in one more array, making 129 levels; the 10000 elements before
  // it show that width neither uses up nor resets the depth count.
  const Row rows[] = {
      {"arrays at the limit", arrays(kLimit), true},
      {"objects at the limit", objects(kLimit), true},
      {"arrays one past", arrays(kLimit + 1), false},
      {"objects one past", objects(kLimit + 1), false},
      {"brackets inside a string do not count", "[\"" + repeat("[{", 5000) + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + repeat("[", 5000) + "\"]", true},
      {"deep after a wide prefix", "[" + repeat("1,", 10000) + arrays(kLimit) + "]", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = read_json(r.text);
    ASSERT_EQ(v.has_value(), r.ok) << (v ? "" : v.error());
    if (v) {
      // At most, not equal: the rows with brackets inside a string are accepted with a depth of
      // just one.
      EXPECT_LE(json_depth(*v), kLimit);
    }
  }
  // An empty innermost array counts as a level, so the limit is reached exactly and not missed by
  // one.
  EXPECT_EQ(json_depth(read_json(arrays(kLimit)).value()), kLimit);
}

TEST(ReadJson, RefusesWhatTheLibraryAloneWouldTake) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    // A std::string, filled from literals with the s suffix, because a const char* would end at
    // the NUL and hide the bytes these rows are about.
    std::string text;
    std::string error_start;
  };
  // Columns count bytes from 1: the ping object has 40, so the NUL after it is at 41. In the long
  // row one bracket, 200000 bytes of numbers and a quote come first, giving 200003. A broken
  // sequence is reported at its first byte.
  const Row rows[] = {
      {"NUL after the value", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\0{junk"s, "unexpected NUL byte at line 1 column 41"},
      {"NUL alone after the value", "1\0"s, "unexpected NUL byte at line 1 column 2"},
      {"NUL inside a string", "[\"a\0b\"]"s, "unexpected NUL byte"},
      {"text after the value", "{} x", "syntax error"},
      {"a second value", "{}{}", "syntax error"},
      // Bytes that are not UTF-8 are found before anything is built,
      // wherever they lie.
      {"invalid UTF-8 in a string", "[\"\xff\xfe\"]", "invalid UTF-8 at line 1 column 3"},
      {"a lone continuation byte", "[\"a\x80\"]", "invalid UTF-8 at line 1 column 4"},
      {"an overlong encoding", "[\"\xc0\xaf\"]", "invalid UTF-8 at line 1 column 3"},
      {"a surrogate encoded in UTF-8", "[\"\xed\xa0\x80\"]", "invalid UTF-8 at line 1 column 3"},
      {"a sequence cut short at the end", "[\"\xe2\x82", "invalid UTF-8 at line 1 column 3"},
      {"invalid UTF-8 outside strings", "\xff", "invalid UTF-8 at line 1 column 1"},
      {"invalid UTF-8 after a long value", "[" + repeat("1,", 100000) + "\"\xff\"]", "invalid UTF-8 at line 1 column 200003"},
      {"UTF-8 outside strings is the grammar's", "\xc3\xa9", "syntax error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = read_json(r.text);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().starts_with(r.error_start)) << v.error();
    // The message itself must be valid UTF-8 even when the input is not, or it could not be put
    // into a JSON answer.
    EXPECT_TRUE(is_valid_utf8(v.error())) << v.error();
  }
  EXPECT_EQ(read_json(" \t\r\n{\"a\":[1,2]}\r\n \t").value()["a"][1], 2);
}

// A fault at the end of a long token: the error quotes the token's last
// bytes, not all of it.
TEST(ReadJson, AnErrorQuotesOnlyTheEndOfALongToken) {
  // The faulty escape \q comes after a megabyte of x, all in one string token.
  const std::string text = "[\"" + std::string(1 << 20, 'x') + "yz\\q\"]";
  auto v = read_json(text);
  ASSERT_FALSE(v);
  EXPECT_LT(v.error().size(), 300u) << v.error().substr(0, 300);
  // The dots mark the cut, and the quoted part runs up to the offending q, so the fault stays
  // visible.
  EXPECT_NE(v.error().find("last read: '...xxxx"), std::string::npos) << v.error();
  EXPECT_NE(v.error().find("xxyz\\q'"), std::string::npos) << v.error();
  EXPECT_NE(v.error().find(" at line 1 column "), std::string::npos) << v.error();
}

// The type of every value inside `v`, with the value: nlohmann's == takes
// the integer 0 for the unsigned 0.
template <class Json>
std::string typed(const Json& v) {
  // Starts with the type's number and descends into arrays and objects in iteration order, so for
  // ordered_json a changed member order shows up as well.
  std::string out = std::to_string(static_cast<int>(v.type())) + ":";
  if (!v.is_structured()) return out + v.dump();
  for (auto it = v.begin(); it != v.end(); ++it) out += (v.is_object() ? it.key() + "=" : "") + typed(*it) + ",";
  return out;
}

// What the words of an error say, without where: trailing white space moves
// the end of input.
std::string fault_words(const std::string& error) {
  // Cuts at whichever comes first, the semicolon or the position. If neither is found, both are
  // npos and the whole message is kept.
  return error.substr(0, std::min(error.find(';'), error.find(" at line ")));
}

// Short texts are read by simdjson, long ones by nlohmann's parser (the same
// text after 5000 spaces is one of those): both give what nlohmann's own
// parse gives, with every integer/unsigned/double apart, and refuse alike.
TEST(ReadJson, ShortAndLongTextsReadAsNlohmannReadsThem) {
  // Integers sit on both sides of the 64-bit limits: 18446744073709551615 is still unsigned, one
  // more becomes a double, and so does -9223372036854775809. Numbers too small for a double, such
  // as 1e-400, are accepted as zero.
  const char* texts[] = {
      "null", "true", "false", "0", "-0", "[-0,0]", "-0.0", "-0e0", "-1", "42", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "9223372036854775807",
      "9223372036854775808", "123456789012345678901234567890", "1.5", "-2.25e-3", "1E+2", "1e-7", "0.1", "1e-400",
      "-1e-400", "4.9e-324", "1.7976931348623157e308", R"("")", R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u00e9\u2028\ud83d\ude00\u0000")", "\"\xc3\xa9 raw \x7f\"", R"("2020-01-02 -0")", "[]", "{}",
      " [1, [2, [3, {}]]] ", R"({"b":1,"a":{"d":[true,null],"c":"x"}})", "\t\r\n{\"k\" : \"v\" }\n",
      R"({"a":1,"a":2})", "\xEF\xBB\xBF{}",
  };
  const std::string padding(5000, ' ');
  for (const char* text : texts) {
    for (const std::string& t : {std::string(text), std::string(text) + padding}) {
      // Shortened so that a failure does not print 5000 spaces.
      SCOPED_TRACE(t.substr(0, 60));
      const auto theirs = nlohmann::json::parse(t);
      auto mine = read_json(t);
      ASSERT_TRUE(mine) << mine.error();
      EXPECT_EQ(typed(*mine), typed(theirs));
      auto ordered = read_ordered_json(t);
      ASSERT_TRUE(ordered) << ordered.error();
      EXPECT_EQ(typed(*ordered), typed(nlohmann::ordered_json::parse(t)));
      auto noted = read_json_as<nlohmann::json>(t, {.duplicates = JsonDuplicates::Record});
      ASSERT_TRUE(noted) << noted.error();
      EXPECT_EQ(typed(noted->value), typed(theirs));
    }
  }
  // 1e400 is refused because it overflows a double, unlike the underflowing 1e-400 above. A byte
  // order mark is accepted before a value but is not a value by itself.
  const char* refused[] = {
      "",      " ",      "{",       "[1,]",    "{\"a\":}",   "{\"a\" 1}",   "{a:1}",   "[1 2]",    "01",
      "1.",    ".5",     "1e",      "-",       "+1",         "tru",         "nul",     "\"abc",    "\"\\x\"",
      "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"a\nb\"", "{} x", "1 2", "NaN", "Infinity", "1e400",
      "-1e400", "[",     "{\"a\":1,}", "[-01]",  "[\"\xff\"]", "\xc3\xa9",  "nulll",   "\xEF\xBB\xBF",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto short_text = read_json(text);
    auto long_text = read_json(std::string(text) + padding);
    ASSERT_FALSE(short_text);
    ASSERT_FALSE(long_text);
    EXPECT_EQ(fault_words(short_text.error()), fault_words(long_text.error()));
  }
  EXPECT_EQ(read_json("{} x").error(),
            "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at line 1 "
            "column 4");
}

TEST(ReadJson, DuplicatesAreRecordedRefusedOrLeftAsAsked) {
  const std::string text = R"({"a":1,"a":2,"b":[{"c/~":{"x":1,"x":2}}],"t":{"y":0,"y":1}})";
  auto last = read_json(text);
  ASSERT_TRUE(last);
  // By default a repeat is no error and the last value wins.
  EXPECT_EQ((*last)["a"], 2);

  auto recorded = read_json_as<nlohmann::json>(text, {.duplicates = JsonDuplicates::Record});
  ASSERT_TRUE(recorded);
  // Parents are JSON pointers, in which ~ is written ~0 and / is written ~1, so the member c/~
  // becomes c~1~0. The empty parent is the top-level object.
  const std::vector<JsonDuplicate> want = {{"", "a"}, {"/b/0/c~1~0", "x"}, {"/t", "y"}};
  EXPECT_EQ(recorded->duplicates, want);
  EXPECT_EQ(recorded->value, *last);

  // The last value of a repeated member is kept, so what a replaced value
  // repeated is of nothing kept and is not listed, however deep; a repeat in
  // the value kept still is.
  struct Row {
    const char* name;
    const char* text;
    // Entries follow the order in which the repeats occur in the text, and a member given three
    // times is listed twice. /pq stays when p is replaced, so matching by bare string prefix would
    // be wrong; a whole pointer step must match.
    std::vector<JsonDuplicate> want;
  } rows[] = {
      {"a replaced object's repeat", R"({"p":{"a":1,"a":2},"p":{"a":3}})", {{"", "p"}}},
      {"the kept object's repeat", R"({"p":{"a":3},"p":{"a":1,"a":2}})", {{"", "p"}, {"/p", "a"}}},
      {"deep in a replaced value", R"({"p":{"q":[{"r":{"a":1,"a":2}}]},"x":0,"p":1})", {{"", "p"}}},
      {"a member beside the replaced one keeps its repeat", R"({"p":{"a":1,"a":2},"s":{"b":1,"b":2},"p":0})",
       {{"/s", "b"}, {"", "p"}}},
      {"a name that only starts like the replaced one", R"({"pq":{"a":1,"a":2},"p":{},"p":0})", {{"/pq", "a"}, {"", "p"}}},
      {"three values, the middle one's repeat", R"({"p":{"a":0},"p":{"a":1,"a":2},"p":{}})", {{"", "p"}, {"", "p"}}},
      {"a replaced value inside one kept", R"({"p":{"q":{"a":1,"a":2},"q":{}}})", {{"/p", "q"}}},
      {"names that need escaping", R"({"a/b":{"~":{"x":1,"x":2}},"a/b":1})", {{"", "a/b"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string padded = std::string(row.text) + std::string(5000, ' ');  // the nlohmann reading too
    for (const std::string& t : {std::string(row.text), padded}) {
      auto r = read_json_as<nlohmann::json>(t, {.duplicates = JsonDuplicates::Record});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->duplicates, row.want);
    }
  }

  auto refused = read_json(text, {.duplicates = JsonDuplicates::Refuse});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("duplicate member a")) << refused.error();
  // top_level_last_wins exempts only the outermost object; the nested repeat in the check after
  // this one is still refused.
  auto top_wins = read_json(R"({"a":1,"a":2})", {.duplicates = JsonDuplicates::Refuse, .top_level_last_wins = true});
  ASSERT_TRUE(top_wins);
  EXPECT_EQ((*top_wins)["a"], 2);
  EXPECT_FALSE(read_json(R"({"o":{"a":1,"a":2}})", {.duplicates = JsonDuplicates::Refuse, .top_level_last_wins = true}));
}

// Values whose parts are small for their text (tiny elements, deep nesting)
// take many times the text's size in memory: with a budget they are refused
// before anything is built, by every reader with the same options.
TEST(ReadJson, RefusesAValuePastItsMemoryBudgetBeforeBuildingIt) {
  constexpr std::size_t kSize = std::size_t{2} << 20;
  // For a text of 2 MiB this allows 16 * 2 MiB plus the 1 MiB floor, 33 MiB in all.
  const JsonReadOptions budget{.memory_per_byte = 16, .memory_floor = std::size_t{1} << 20};
  const std::string deep = "[" + arrays(120);
  struct Row {
    const char* name;
    std::string text;
    bool within;
  };
  // Repeats the part until the text reaches kSize, so the cost per byte decides the result and the
  // fixed floor hardly matters.
  auto fill = [&](const std::string& part) {
    std::string text = "[" + part;
    while (text.size() < kSize) text += "," + part;
    return text + "]";
  };
  // Nesting stops at 120, below the depth limit, so only the budget can refuse those rows. Longer
  // strings and numbers spread the cost of a value over more bytes of text and stay within it.
  const Row rows[] = {
      {"tiny elements", fill("0"), false},
      {"empty arrays", fill("[]"), false},
      {"empty objects", fill("{}"), false},
      {"one-letter strings", fill("\"a\""), false},
      {"arrays nested 120 deep", fill(arrays(120)), false},
      {"objects nested 120 deep", fill(objects(120)), false},
      {"a long string", "[\"" + std::string(kSize, 'x') + "\"]", true},
      {"numbers", fill("0.123456789"), true},
      {"identifiers", fill("\"01HX2Y3Z4A5B6C7D8E9F0G1H2J\""), true},
      {"members", fill("{\"key\":\"a value of some length\",\"n\":12}"), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto bounds = check_json_bounds(r.text, budget);
    auto read = read_json_as<nlohmann::json>(r.text, budget);
    ASSERT_EQ(read.has_value(), r.within) << (read ? "" : read.error());
    ASSERT_EQ(bounds.has_value(), r.within);
    if (!r.within) {
      EXPECT_TRUE(read.error().starts_with("value too large: reading it would take more than 16 bytes of memory "
                                           "for each byte of text (plus 1048576) at line 1 column "))
          << read.error();
      // The bounds check builds no value, yet it must give the same message and position as the
      // full read, so callers may use either.
      EXPECT_EQ(bounds.error(), read.error());
    }
    EXPECT_TRUE(read_json(r.text)) << "without a budget the text is read";
  }
}

TEST(ReadJson, RecordingRepeatsCannotCostMoreThanTheInput) {
  // One long name above many objects that each repeat a member: every
  // repeat would name the long path again.
  const std::string name(1 << 20, 'n');
  std::string text = "{\"" + name + "\":[";
  // Each object adds about 14 bytes of text but one repeat under a path of 1 MiB. Recording all
  // 2000 would take about 2 GB of pointers for a text of little more than 1 MiB.
  for (int i = 0; i < 2000; ++i) text += std::string(i ? "," : "") + R"({"a":1,"a":2})";
  text += "]}";
  auto recorded = read_json_as<nlohmann::json>(text, {.duplicates = JsonDuplicates::Record});
  // Recording fails as a whole instead of returning a shortened list, which a caller could take
  // for complete.
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(recorded.error().starts_with("too many repeated member names")) << recorded.error();
  EXPECT_TRUE(read_json(text)) << "without recording the text is fine";
}

}  // namespace
}  // namespace velmora::common
