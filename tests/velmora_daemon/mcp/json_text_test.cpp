/*
 * Checks that parse_json_text accepts exactly one JSON text, keeps the kind of each number and
 * lists repeated members by the JSON Pointer of their object, which duplicates_below then narrows
 * to one subtree.
 */
#include <gtest/gtest.h>

#include "velmora_daemon/mcp/json_text.hpp"

namespace velmora::daemon::mcp {
namespace {

TEST(JsonText, NumbersKeepTheirKind) {
  // The fifth number is 2^64 - 1, the largest unsigned value; one more no longer fits and becomes
  // a float.
  auto p = parse_json_text(R"([5, -5, 5.0, 1e2, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(p.has_value());
  const auto& v = p->value;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_EQ(v[4].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(v[5].is_number_float());
}

TEST(JsonText, RepeatedMembersAreReportedWithTheirObject) {
  auto p = parse_json_text(R"({"a": 1, "a": 2, "p": {"x/y": [{"k": 1, "k": 2}], "q": {"z": 0, "z": 1}}})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->value["a"], 2);  // the last one wins, as the library does
  // The root's path is empty, and the slash in "x/y" is escaped as ~1.
  const std::vector<DuplicateMember> want = {{"", "a"}, {"/p/x~1y/0", "k"}, {"/p/q", "z"}};
  EXPECT_EQ(p->duplicates, want);
  // The prefix is cut off, and the root's own duplicate drops out.
  const std::vector<DuplicateMember> below = {{"/x~1y/0", "k"}, {"/q", "z"}};
  EXPECT_EQ(duplicates_below(p->duplicates, "/p"), below);
  EXPECT_TRUE(duplicates_below(p->duplicates, "/pp").empty());
}

TEST(JsonText, RefusesWhatIsNotOneJsonText) {
  for (const char* bad : {"", "{", "{} {}", "[1,]", "\"\xff\"", "nul"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_json_text(bad).has_value());
  }
  EXPECT_TRUE(parse_json_text("  {}  ").has_value());
}

}  // namespace
}  // namespace velmora::daemon::mcp
