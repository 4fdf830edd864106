#pragma once
// How unit texts are trimmed, cut into white-space words and cut for their
// excerpts, on velmora_common's UTF-8. Ill-formed bytes never throw and are
// never white space; stored units depend on these readings staying as they
// are.
#include <cstddef>
#include <string_view>
#include <vector>

#include "velmora_common/utf8.hpp"

namespace velmora::rag::internal {

// `text` without leading and trailing Unicode white space.
[[nodiscard]] inline std::string_view trim_unicode_white_space(std::string_view text) {
  return common::trim_white_space(text);
}

// Byte length of the first `n` scalars of `text` (all of it when shorter).
// Each byte of an ill-formed stretch counts as one scalar: stored excerpts
// were cut that way, so "\xE2\x82" is two here where the decoder reads one
// U+FFFD.
[[nodiscard]] std::size_t scalar_prefix_bytes(std::string_view text, std::size_t n);

// Runs of non-white-space scalars, in order.
[[nodiscard]] std::vector<std::string_view> split_unicode_white_space(std::string_view text);

}  // namespace velmora::rag::internal
