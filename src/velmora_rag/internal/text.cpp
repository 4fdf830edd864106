/*
 * Cuts text by decoded UTF-8 scalars, working in byte offsets so that results refer to the
 * caller's bytes and nothing is re-encoded.
 */
#include "velmora_rag/internal/text.hpp"

#include <algorithm>

namespace velmora::rag::internal {

std::size_t scalar_prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  while (n > 0 && pos < text.size()) {
    const auto step = common::decode_utf8(text, pos);
    // An ill-formed stretch may be cut inside: for "\xE2\x82" with n = 1, min(2, 1) advances one
    // byte and the result is 1.
    const std::size_t scalars = step.valid ? 1 : std::min<std::size_t>(step.length, n);
    pos += step.valid ? step.length : scalars;
    n -= scalars;
  }
  return pos;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    // next_code_point moves `pos`, so the start is saved first: a word ends before its white
    // space. The returned views point into `text`, which must outlive them.
    const std::size_t at = pos;
    const bool space = common::is_white_space(common::next_code_point(text, pos));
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

}  // namespace velmora::rag::internal
