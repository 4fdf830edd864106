/*
 * Quotes text for debug output in one pass: common escapes are handled byte by byte, and the rest
 * is decoded as UTF-8 so that multi-byte control characters and separators can be recognised.
 * Nothing is dropped, and undecodable bytes pass through unchanged.
 */
#include "hypergraph_core/internal/debug_quote.hpp"

#include <cstdint>
#include <cstdio>

namespace hypergraph_core::internal {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// are not well-formed (they are then copied through as they are).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the sequence length; a stray continuation byte matches no
  // pattern and yields 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return n;
}

bool escaped_as_code_point(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    std::uint32_t cp = 0;
    std::size_t n = decode_utf8(s, i, cp);
    // Only one byte is skipped, so decoding resumes at the very next byte.
    if (n == 0) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (escaped_as_code_point(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace hypergraph_core::internal
