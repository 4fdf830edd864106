/*
 * Holds the UTF-8 functions to one shared table, so that validation, lossy text, printable text
 * and decoding cannot disagree about the same bytes. Each row also goes through the streaming
 * validator in small pieces, and well-formed rows are encoded again from their code points.
 * Separate tests cover faults after ASCII runs, the details the decoder reports for an ill-formed
 * sequence, stepping backwards from an offset, and trimming white space. The functions are called
 * on fixed byte strings, and no state passes between tests.
 */
#include "velmora_common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::common {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Each row is one byte string and what every reading of it gives: whether
// it is UTF-8, its lossy text, its printable form, and the code points the
// decoder reads (U+FFFD for each ill-formed stretch).
struct Row {
  const char* name;
  std::string in;
  bool valid;
  std::string lossy;
  // Well-formed bytes stay as they are, control characters included, and each ill-formed byte
  // becomes \x with two lower-case hex digits. E2 82 before a 'z' is thus one U+FFFD in the lossy
  // text but two escapes here.
  std::string printable;
  std::u32string code_points;
};

// The number of replacements depends on how far a sequence could still have been right. E2 82 is a
// good beginning, so the pair makes one U+FFFD; after E0 the next byte must be at least A0, so E0
// 80 AF makes three. Rows holding a zero byte give their length (1 + 2 + 3 + 4 = 10), because a
// plain literal would end at the zero.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"empty", "", true, "", "", U""},
      {"ascii", "plain text", true, "plain text", "plain text", U"plain text"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
      {"smallest of each length", std::string("\x00\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 10), true,
       std::string("\x00\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 10),
       std::string("\x00\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 10), std::u32string(U"\0\u0080\u0800\U00010000", 4)},
      {"largest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true, "\xED\x9F\xBF\xEE\x80\x80",
       "\xED\x9F\xBF\xEE\x80\x80", U"\uD7FF\uE000"},
      {"C1 control and line separators are text", "\xC2\x85\xE2\x80\xA8\xE2\x80\xA9", true,
       "\xC2\x85\xE2\x80\xA8\xE2\x80\xA9", "\xC2\x85\xE2\x80\xA8\xE2\x80\xA9", U"\u0085\u2028\u2029"},
      {"lone continuation", "a\x80z", false, "a" + R + "z", "a\\x80z", U"a\uFFFDz"},
      {"byte that starts nothing", "a\xFF" "b", false, "a" + R + "b", "a\\xffb", U"a\uFFFDb"},
      {"overlong two-byte slash", "\xC0\xAF", false, R + R, "\\xc0\\xaf", U"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", false, R + R + R, "\\xe0\\x80\\xaf", U"\uFFFD\uFFFD\uFFFD"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false, R + R + R + R, "\\xf0\\x8f\\xbf\\xbf",
       U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", false, R + R + R, "\\xed\\xa0\\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R, "\\xf4\\x90\\x80\\x80",
       U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated three-byte then ascii", "a\xE2\x82z", false, "a" + R + "z", "a\\xe2\\x82z", U"a\uFFFDz"},
      {"truncated at the end", "x\xF0\x9F\x98", false, "x" + R, "x\\xf0\\x9f\\x98", U"x\uFFFD"},
      {"lead then another lead", "\xE2\xC3\xA9", false, R + "\xC3\xA9", "\\xe2\xC3\xA9", U"\uFFFD\u00E9"},
  };
  return table;
}

TEST(Utf8, EveryReadingAgreesOnEachRow) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_utf8(row.in), row.valid);
    EXPECT_EQ(utf8_lossy(row.in), row.lossy);
    EXPECT_EQ(printable_utf8(row.in), row.printable);
    std::u32string decoded;
    // The loop has no step of its own: next_code_point moves pos, and must do so by at least one
    // byte on ill-formed input or this would not end.
    for (std::size_t pos = 0; pos < row.in.size();) decoded.push_back(next_code_point(row.in, pos));
    EXPECT_EQ(decoded, row.code_points);
    // Well-formed text writes back to its own bytes.
    if (row.valid) {
      std::string written;
      for (char32_t cp : decoded) append_utf8(written, cp);
      EXPECT_EQ(written, row.in);
    }
    // Fed in pieces of every size, the streaming check says the same.
    for (std::size_t piece = 1; piece <= 3; ++piece) {
      // A fresh validator for each piece size, since it carries an unfinished sequence from one
      // feed to the next. With one-byte pieces a four-byte character spans four feeds, and a
      // sequence still open at the end must count as invalid.
      Utf8Validator v;
      for (std::size_t at = 0; at < row.in.size(); at += piece) v.feed(std::string_view(row.in).substr(at, piece));
      EXPECT_EQ(v.valid(), row.valid) << "pieces of " << piece;
    }
  }
}

TEST(Utf8, AsciiRunsOfEveryLengthAroundAFault) {
  // The validator skips ASCII eight bytes at a time; a fault at any offset
  // of a word is still seen.
  for (std::size_t before = 0; before < 20; ++before) {
    // The run lengths put the fault at each of the eight offsets in a word, and nine trailing
    // letters leave more than a full word after it.
    const std::string text = std::string(before, 'a') + "\xC0\xAF" + std::string(9, 'b');
    EXPECT_FALSE(is_valid_utf8(text)) << before;
    EXPECT_EQ(utf8_lossy(text), std::string(before, 'a') + R + R + std::string(9, 'b')) << before;
    // With seven letters before it, the character straddles two words: C3 is byte 7 and A9 is byte
    // 8.
    EXPECT_TRUE(is_valid_utf8(std::string(before, 'a') + "\xC3\xA9")) << before;
  }
}

TEST(Utf8, DecodeSaysWhySequencesAreIllFormed) {
  struct Case {
    const char* name;
    std::string in;
    std::uint8_t length;
    // True when the input ends while the sequence could still have been completed. E2 82 at the
    // end is truncated; E2 82 followed by 'z' has the same length but is not.
    bool truncated;
  } cases[] = {
      {"bad lead", "\xFF", 1, false},
      {"lead alone at the end", "\xE2", 1, true},
      {"two of three at the end", "\xE2\x82", 2, true},
      {"second byte out of the lead's range", "\xE0\x80", 1, false},
      {"third byte not a continuation", "\xE2\x82z", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = decode_utf8(c.in, 0);
    EXPECT_FALSE(step.valid);
    EXPECT_EQ(step.code_point, kReplacementCharacter);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.truncated, c.truncated);
  }
}

TEST(Utf8, StartBeforeFindsOnlyWholeCodePoints) {
  // Offsets: 'a' at 0, a two-byte character at 1, a three-byte one at 3, a stray continuation at
  // 6. The argument is where a character must end, and the answer is where it starts.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\x80";
  EXPECT_EQ(utf8_start_before(s, 1), 0u);
  EXPECT_EQ(utf8_start_before(s, 3), 1u);
  EXPECT_EQ(utf8_start_before(s, 6), 3u);
  EXPECT_EQ(utf8_start_before(s, 7), std::nullopt) << "a stray continuation ends nothing";
  EXPECT_EQ(utf8_start_before(s, 5), std::nullopt) << "inside a sequence";
  EXPECT_EQ(utf8_start_before(s, 0), std::nullopt);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    // A literal is split where a letter after an escape is itself a hex digit, as before "check",
    // because a hex escape takes in all hex digits that follow it.
    std::string in, out;
  } cases[] = {
      {"nothing to trim", "off", "off"},
      {"ascii blanks and line breaks", " \t\r\n off \n", "off"},
      {"no-break, em and ideographic space", "\xC2\xA0\xE2\x80\x83" "check\xE3\x80\x80", "check"},
      {"line separator and NEL", "\xE2\x80\xA8[1]\xC2\x85", "[1]"},
      {"inner blanks stay", "  a b  ", "a b"},
      {"non-space multibyte end kept", "\xC3\xA9 ", "\xC3\xA9"},
      {"all white", " \n\t\xC2\xA0 ", ""},
      {"ill-formed bytes are not white space", "\xFF x \xFF", "\xFF x \xFF"},
      {"ill-formed byte after the text", "\xFF ", "\xFF"},
      {"a lone NEL byte is not NEL", "\x85", "\x85"},
      {"overlong space is not a space", "\xC0\xA0x", "\xC0\xA0x"},
      {"U+200B is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

}  // namespace
}  // namespace velmora::common
