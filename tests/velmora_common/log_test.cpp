/*
 * Captures log lines to check that a message below the level costs no field building, and compares
 * quoted text byte for byte with its expected escapes.
 */
#include "velmora_common/log.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora::log {
namespace {

TEST(Log, FilterIsCheckedBeforeFieldsAreBuilt) {
  test_support::ScopedLogCapture cap(Level::Info);
  int built = 0;
  // Counts each time it is evaluated. At level Info the debug line must leave its arguments
  // unevaluated, so two uses give a count of 1.
  auto field = [&] { ++built; return num("n", 1); };
  VLOG_DEBUG("t", "hidden", field());
  VLOG_INFO("t", "shown", field(), path("p", "C:\\x"));
  VLOG_WARN("t", "bare");
  EXPECT_EQ(built, 1);
  const auto lines = cap->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO t: shown n=1 p=\"C:\\\\x\"");
  EXPECT_EQ(lines[1], "WARN t: bare");
}

TEST(Log, DebugQuoteEscapesWhatWouldBreakALogLine) {
  // Inputs are std::string so that one can hold a NUL: its explicit length of 12 takes in the
  // final \0, where a plain literal would stop short.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"mixed", "a\"b\\c\td\n\x01", "\"a\\\"b\\\\c\\td\\n\\u{1}\""},
      {"short escapes", std::string("a\"b\\c\td\re\nf\0", 12), "\"a\\\"b\\\\c\\td\\re\\nf\\0\""},
      {"other C0 controls and DEL", "\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9F", "\"\\u{80}\\u{85}\\u{9f}\""},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\\u{2028}b\\u{2029}\""},
      {"printable text beyond ASCII stays", "\xC2\xA0\xC3\xA9\xE2\x82\xAC", "\"\xC2\xA0\xC3\xA9\xE2\x82\xAC\""},
      {"bytes that are not UTF-8 are copied", "a\xFF\xC0\x8A", "\"a\xFF\xC0\x8A\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace velmora::log
