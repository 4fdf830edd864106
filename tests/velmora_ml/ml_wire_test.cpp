#include "velmora_ml/internal/ml_wire.hpp"

#include <gtest/gtest.h>

namespace velmora::ml::internal {
namespace {

TEST(MlWire, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"ascii blanks and CR LF", " \t{\"id\":1}  \r\n", "{\"id\":1}"},
      {"no-break and ideographic spaces", "\xC2\xA0{}\xE3\x80\x80\n", "{}"},
      {"line separator and NEL", "\xE2\x80\xA8[1]\xC2\x85", "[1]"},
      {"inner space kept", " a b ", "a b"},
      {"non-space multibyte end kept", "\xC3\xA9 ", "\xC3\xA9"},
      {"only space", " \xC2\xA0 ", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(trim_unicode_space(r.in), r.out);
  }
}

TEST(MlWire, Utf8Validity) {
  struct Row {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Row rows[] = {
      {"ascii", "{}", true},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"stray continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "\xE2\x82", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(is_valid_utf8(r.bytes), r.valid);
  }
}

}  // namespace
}  // namespace velmora::ml::internal
