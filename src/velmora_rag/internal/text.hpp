#pragma once
// UTF-8 helpers for unit texts. Malformed bytes never throw: each one counts
// as one scalar that is neither white space nor part of a word.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::rag::internal {

// Unicode White_Space: U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A,
// 2028, 2029, 202F, 205F, 3000.
[[nodiscard]] bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

// Byte length of the first `n` scalars of `text` (all of it when shorter).
[[nodiscard]] std::size_t scalar_prefix_bytes(std::string_view text, std::size_t n);

// Runs of non-white-space scalars, in order.
[[nodiscard]] std::vector<std::string_view> split_unicode_white_space(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Decodes the scalar at `pos` and advances `pos`; a malformed sequence gives
// U+FFFD and advances by one byte.
[[nodiscard]] char32_t next_scalar(std::string_view text, std::size_t& pos);

}  // namespace velmora::rag::internal
