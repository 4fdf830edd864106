#pragma once
// UTF-8, in one place: which bytes are well formed, how a code point is read
// and written, and what a reader does with bytes that are not text. Every
// validator, decoder and white-space rule of the daemon is one of these.
//
// Well formed means what the Unicode standard says (its table of byte
// ranges): no overlong form, no surrogate (U+D800..U+DFFF), nothing above
// U+10FFFF, no sequence cut short. An ill-formed stretch is read as its
// maximal subpart: the lead byte and the continuation bytes that could still
// belong to it, one U+FFFD each (what the standard recommends and the WHATWG
// decoders do): "\xE2\x82z" is U+FFFD then "z", "\xC0\xAF" two U+FFFDs.
//
// Pure functions on the caller's bytes; thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::common {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One code point read at a byte offset.
struct Utf8Step {
  char32_t code_point = 0;  // U+FFFD when not valid
  std::uint8_t length = 1;  // bytes read: the sequence, or the maximal subpart (1 to 3)
  bool valid = true;
  bool truncated = false;   // ill formed only because the text ends inside the sequence
};

namespace utf8_internal {

// What a lead byte asks of the bytes after it: how many follow, and the
// range of the first of them (the later ones are always 80..BF). `follow`
// is -1 for a byte that starts no sequence.
struct Lead {
  int follow;
  unsigned char lo, hi;
};

constexpr Lead lead_of(unsigned char b) noexcept {
  if (b < 0x80) return {0, 0x80, 0xBF};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};  // no overlong three-byte form
  if (b == 0xED) return {2, 0x80, 0x9F};  // no surrogate
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};  // no overlong four-byte form
  if (b == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  return {-1, 0, 0};
}

}  // namespace utf8_internal

// The code point that starts at s[i] (i < s.size()).
[[nodiscard]] constexpr Utf8Step decode_utf8(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true, false};
  const auto lead = utf8_internal::lead_of(b0);
  if (lead.follow < 0) return {kReplacementCharacter, 1, false, false};
  char32_t cp = b0 & (0x7F >> (lead.follow + 1));
  unsigned char lo = lead.lo, hi = lead.hi;
  for (std::uint8_t k = 1; k <= lead.follow; ++k) {
    if (i + k >= s.size()) return {kReplacementCharacter, k, false, true};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {kReplacementCharacter, k, false, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, static_cast<std::uint8_t>(lead.follow + 1), true, false};
}

// The code point at `pos`, which then moves past it; U+FFFD for an
// ill-formed stretch, which is passed over as its maximal subpart.
[[nodiscard]] constexpr char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
  const auto step = decode_utf8(s, pos);
  pos += step.length;
  return step.code_point;
}

// Where the well-formed code point that ends just before `end` starts;
// absent when the bytes before `end` do not end one.
[[nodiscard]] std::optional<std::size_t> utf8_start_before(std::string_view s, std::size_t end) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

// The same check over text that arrives in pieces: valid() once every
// piece is fed says what is_valid_utf8 says of their concatenation.
class Utf8Validator {
 public:
  void feed(std::string_view piece) noexcept;
  [[nodiscard]] bool valid() const noexcept { return ok_ && need_ == 0; }

 private:
  bool ok_ = true;
  int need_ = 0;                     // continuation bytes still owed
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // range of the next one
};

// `s` with each ill-formed stretch replaced by U+FFFD, as above.
[[nodiscard]] std::string utf8_lossy(std::string_view s);

// `s` with every byte that is not part of a well-formed sequence written as
// "\xNN" (lower-case hex), so it can go into a message or a JSON string.
[[nodiscard]] std::string printable_utf8(std::string_view s);

// Appends `cp` (at most U+10FFFF; callers check) as UTF-8.
constexpr void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Unicode White_Space property: U+0009..000D, 0020, 0085, 00A0, 1680,
// 2000..200A, 2028, 2029, 202F, 205F and 3000.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without leading and trailing white space. Ill-formed bytes are
// never white space, so they are never trimmed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace velmora::common
