// The one writer of quoted JSON strings, in the spelling of each of its users:
// canonical JSON, the dense id map and the library rows take the plain style,
// TOML basic strings escape DEL as well and spell \u in capitals. Files already
// written and content hashes depend on these exact bytes.
#include "velmora_common/json_string.hpp"

#include <gtest/gtest.h>

#include "velmora_common/toml_string.hpp"

namespace velmora::common {
namespace {

TEST(JsonString, EscapesExactlyWhatEachStyleNeeds) {
  struct Row {
    const char* name;
    std::string input, json, toml;
  };
  const Row rows[] = {
      {"empty", "", R"("")", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
      {"U+0000", std::string("x\0y", 3), R"("x\u0000y")", R"("x\u0000y")"},
      {"U+001B hex case", "\x1b", R"("\u001b")", R"("\u001B")"},
      {"U+001F hex case", "\x1f", R"("\u001f")", R"("\u001F")"},
      {"DEL", "a\x7f", "\"a\x7f\"", R"("a\u007F")"},
      {"slash unchanged", "a/b", R"("a/b")", R"("a/b")"},
      {"e-acute raw", "\xc3\xa9", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
      {"U+2028 and U+2029 raw", "\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"",
       "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"escape at both ends", "\"mid\x01", R"("\"mid\u0001")", R"("\"mid\u0001")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = "prefix:";
    append_json_string(out, row.input);
    EXPECT_EQ(out, "prefix:" + row.json);
    EXPECT_EQ(toml_basic_string(row.input), row.toml);
  }
}

}  // namespace
}  // namespace velmora::common
