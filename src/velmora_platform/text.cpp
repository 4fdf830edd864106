/*
 * Validates UTF-8 and trims Unicode white space, both by stepping through the text with one strict
 * decoder. The decoder gives a code point and its byte length, and callers advance by that length.
 */
#include "velmora_platform/text.hpp"

#include <cstdint>
#include <optional>

namespace velmora::platform {

namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// One code point at `i`, or nothing when the bytes there are malformed.
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
  // Through unsigned char, as a plain char may be negative for bytes from 0x80 up.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return Decoded{c, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char t = b(i + k);
    if ((t & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C2 A0 gives 0x02, then 0x02 << 6 | 0x20 = 0xA0.
    cp = (cp << 6) | (t & 0x3F);
  }
  // Catches what the lead byte lets through: E0 80 80 decodes to 0, below the three-byte minimum
  // 0x800, and ED A0 80 to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto d = decode_at(bytes, i);
    if (!d) return false;
    i += d->len;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_white_space(d->cp)) break;
    begin += d->len;
  }
  // Walk forward to find the end of the last non-white code point, so
  // multi-byte white space at the end is recognised without decoding backwards.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto d = decode_at(text, i);
    if (!d) {
      // A malformed byte counts as content, so end moves past it and decoding resumes at the next
      // byte.
      ++i;
      end = i;
      continue;
    }
    i += d->len;
    if (!is_white_space(d->cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velmora::platform
