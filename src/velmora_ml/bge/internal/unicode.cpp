/*
 * Classifies, lower-cases and strips single code points. Plain range tests settle ASCII in most
 * functions, Hangul is split by arithmetic, and the remaining lookups are binary searches in the
 * generated tables. The class tests build on char_class, while the append functions look up a
 * mapping and add its code points to the caller's string, which they never clear.
 */
#include "velmora_ml/bge/internal/unicode.hpp"

#include <algorithm>

namespace velmora::ml::bge::unicode {

namespace {

// The binary search needs the table in ascending order of `from`. It lands on the first entry not
// below c, so equality must still be checked; null means no mapping.
const CharMapping* find_mapping(const CharMapping* table, std::size_t count, char32_t c) {
  const CharMapping* end = table + count;
  const CharMapping* it =
      std::lower_bound(table, end, c, [](const CharMapping& m, char32_t v) { return m.from < v; });
  return it != end && it->from == c ? it : nullptr;
}

// A zero ends a mapping shorter than the array, so one that starts with zero appends nothing.
void append_mapping(const CharMapping& m, std::u32string& out) {
  for (char32_t t : m.to) {
    if (t == 0) break;
    out.push_back(t);
  }
}

// Hangul syllables decompose arithmetically into two or three jamo.
constexpr char32_t kHangulBase = 0xAC00, kJamoL = 0x1100, kJamoV = 0x1161, kJamoT = 0x11A7;
// 11172 is 19 * 21 * 28: leading consonants, vowels, and trailing consonants including "none".
constexpr char32_t kHangulCount = 11172, kJamoVCount = 21, kJamoTCount = 28;

}  // namespace

// Ranges must be sorted and disjoint: upper_bound finds the first one starting after c, so only
// its predecessor can hold c. A code point before the first range or in a gap is None.
CharClass char_class(char32_t c) {
  const ClassRange* begin = kClassRanges;
  const ClassRange* end = kClassRanges + kClassRangeCount;
  const ClassRange* it =
      std::upper_bound(begin, end, c, [](char32_t v, const ClassRange& r) { return v < r.first; });
  if (it == begin) return CharClass::None;
  --it;
  return c <= it->last ? it->cls : CharClass::None;
}

bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return char_class(c) == CharClass::Other;
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return char_class(c) == CharClass::Punct;
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_lower(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  if (const CharMapping* m = find_mapping(kLowerMap, kLowerMapCount, c)) {
    append_mapping(*m, out);
  } else {
    out.push_back(c);
  }
}

void append_stripped(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c);
    return;
  }
  if (c >= kHangulBase && c < kHangulBase + kHangulCount) {
    // U+D55C gives s = 10588: 10588 / 588 = 18 (U+1112), remainder 4 / 28 = 0 (U+1161), and 10588
    // % 28 = 4 (U+11AB).
    char32_t s = c - kHangulBase;
    out.push_back(kJamoL + s / (kJamoVCount * kJamoTCount));
    out.push_back(kJamoV + (s % (kJamoVCount * kJamoTCount)) / kJamoTCount);
    // Zero means the syllable has no trailing consonant, so only two jamo are appended.
    if (char32_t t = s % kJamoTCount; t != 0) out.push_back(kJamoT + t);
    return;
  }
  // The table is asked before the class, so a mark that has a mapping gets the mapping instead of
  // being dropped.
  if (const CharMapping* m = find_mapping(kStripMap, kStripMapCount, c)) {
    append_mapping(*m, out);
  } else if (char_class(c) != CharClass::Mark) {
    out.push_back(c);
  }
}

}  // namespace velmora::ml::bge::unicode
