#include "velmora_rag/internal/text.hpp"

namespace velmora::rag::internal {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Start of the scalar that ends just before `end`, for walking backwards.
std::size_t prev_start(std::string_view text, std::size_t end) {
  std::size_t p = end - 1;
  std::size_t back = 0;
  while (p > 0 && back < 3 && is_cont(static_cast<unsigned char>(text[p]))) {
    --p;
    ++back;
  }
  std::size_t q = p;
  (void)next_scalar(text, q);
  // A malformed tail decodes shorter than it looks: then the last byte stands alone.
  return q == end ? p : end - 1;
}

}  // namespace

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (!is_cont(b)) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t p = begin;
    if (!is_unicode_white_space(next_scalar(text, p))) break;
    begin = p;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = prev_start(text, end);
    std::size_t p = start;
    if (!is_unicode_white_space(next_scalar(text, p))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t scalar_prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) (void)next_scalar(text, pos);
  return pos;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    const bool space = is_unicode_white_space(next_scalar(text, pos));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (next_scalar(text, pos) == kReplacement) {
      // U+FFFD written out is three bytes; a malformed byte advances by one.
      if (pos - at != 3) return false;
    }
  }
  return true;
}

}  // namespace velmora::rag::internal
