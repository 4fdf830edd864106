/*
 * Checks UTF-8 validation, trimming of Unicode white space and the reading of environment values.
 * The inputs are raw byte strings, so malformed text can be tested as well.
 */
#include <gtest/gtest.h>

#include "velmora_platform/env.hpp"
#include "velmora_platform/text.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::platform {
namespace {

TEST(Text, Utf8Validation) {
  struct Row {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The rows sit on both sides of the limits: F4 8F BF BF is U+10FFFF, the last code point, and F4
  // 90 80 80 is one past it. C0 AF and E0 80 AF both spell a slash in more bytes than it needs.
  const Row rows[] = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x80\x94", true},
      {"four-byte max", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x80", false},
      {"bad byte 0xFF", "a\xFF" "b", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_utf8(row.bytes), row.valid);
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // The literal is split before "check" because a hex escape takes every hex digit that follows,
  // and c is one.
  const Row rows[] = {
      {"nothing to trim", "off", "off"},
      {"ascii blanks and line breaks", " \t\r\n off \n", "off"},
      {"no-break and ideographic space", "\xC2\xA0" "check\xE3\x80\x80", "check"},
      {"inner blanks stay", "  a b  ", "a b"},
      {"all white", " \n\t ", ""},
      {"invalid bytes are not trimmed", "\xFF x \xFF", "\xFF x \xFF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trim_white_space(row.in), row.out);
  }
}

TEST(Env, ValidUtf8AndEmptinessRules) {
  testing::ScopedEnv env;
  // The last name is removed explicitly, so a value inherited from outside cannot affect the check
  // for a missing variable.
  env.set("VELMORA_TEST_A", "value").set("VELMORA_TEST_EMPTY", "").set("VELMORA_TEST_BAD", "\xFF\xFE").unset("VELMORA_TEST_NONE");
  EXPECT_EQ(env_text("VELMORA_TEST_A"), "value");
  EXPECT_EQ(env_text("VELMORA_TEST_EMPTY"), "");
  EXPECT_EQ(env_nonempty("VELMORA_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(env_text("VELMORA_TEST_BAD"), std::nullopt);
  EXPECT_EQ(env_text("VELMORA_TEST_NONE"), std::nullopt);
}

}  // namespace
}  // namespace velmora::platform
