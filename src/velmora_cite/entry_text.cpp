#include "velmora_cite/entry_text.hpp"

#include <cstdint>
#include <optional>

namespace velmora::cite {

namespace {

constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `s[i]` and its length, when `s[i..]` starts a
// valid sequence.
struct Decoded {
  char32_t cp;
  std::size_t len;
};
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
  else return std::nullopt;
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return Decoded{cp, len};
}

// Where the code point ending just before `end` starts, when it is valid.
std::optional<std::size_t> start_before(std::string_view s, std::size_t end) noexcept {
  std::size_t i = end;
  for (int k = 0; k < 4 && i > 0; ++k) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      auto d = decode_at(s, i);
      if (d && i + d->len == end) return i;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = decode_at(s, begin);
    if (!d || !is_white_space(d->cp)) break;
    begin += d->len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    auto start = start_before(s, end);
    if (!start) break;
    auto d = decode_at(s, *start);
    if (!is_white_space(d->cp)) break;
    end = *start;
  }
  return s.substr(begin, end - begin);
}

std::string join_authors(std::span<const std::string> authors) {
  std::string out;
  for (std::size_t i = 0; i < authors.size(); ++i) {
    if (i > 0) out += " and ";
    out += authors[i];
  }
  return out;
}

std::string entry_text(const Entry& entry, std::string_view extra) {
  const std::string authors = join_authors(entry.metadata.authors);
  std::string out(trim_unicode_whitespace(entry.metadata.title));
  out += ' ';
  out += trim_unicode_whitespace(authors);
  out += ' ';
  out += trim_unicode_whitespace(extra);
  return out;
}

}  // namespace velmora::cite
