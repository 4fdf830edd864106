/*
 * Validates UTF-8 and steps through it using one shared decoder of sequence lengths, and gives
 * path text and a stat() probe. is_utf8 stops at the first malformed sequence, while
 * next_scalar_end steps one byte over it, so a walk moves forward on bad input too.
 */
#include "velmora_compose/internal/text.hpp"

#include <sys/stat.h>

#include "velmora_rust_indexer/code_index_store.hpp"

namespace velmora::compose::internal {

namespace {

// Length of the well-formed UTF-8 sequence at `pos`, 0 when malformed.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
  // Reads without a bounds check, so `pos` must be below s.size().
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // Narrowing the second byte shuts out overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4): ED A0 80 would be U+D800 and gives 0.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (pos + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

}  // namespace

bool is_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t n = sequence_length(s, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::size_t next_scalar_end(std::string_view s, std::size_t pos) {
  const std::size_t n = sequence_length(s, pos);
  return pos + (n == 0 ? 1 : n);
}

std::string display_path(const std::filesystem::path& p) { return rust_indexer::path_text_lossy(p.native()); }

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace velmora::compose::internal
