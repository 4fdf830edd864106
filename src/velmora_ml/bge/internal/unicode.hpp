#pragma once
// The character rules of the BERT normaliser and pre-tokeniser, over the
// generated tables. All functions are pure and thread-safe.
#include <string>
#include <string_view>

#include "velmora_ml/bge/internal/unicode_tables.hpp"

namespace velmora::ml::bge::unicode {

[[nodiscard]] CharClass char_class(char32_t c);

// The White_Space property, which is what splits words.
[[nodiscard]] bool is_white_space(char32_t c);

// Categories Cc, Cf, Cs, Co and Cn, except tab, newline and carriage return
// (those count as white space).
[[nodiscard]] bool is_control(char32_t c);

// ASCII punctuation (which includes symbols such as $ and +) or category P*.
[[nodiscard]] bool is_punctuation(char32_t c);

// The CJK ideograph blocks that get a blank on each side.
[[nodiscard]] bool is_cjk_ideograph(char32_t c);

// Appends the full lower-case mapping of `c` (one to three code points).
void append_lower(char32_t c, std::u32string& out);

// Appends the canonical decomposition of `c` without its nonspacing marks; a
// nonspacing mark itself appends nothing.
void append_stripped(char32_t c, std::u32string& out);

// Decodes one code point at `pos` and advances it; a malformed sequence
// yields U+FFFD and consumes one byte.
[[nodiscard]] char32_t next_code_point(std::string_view s, std::size_t& pos);

}  // namespace velmora::ml::bge::unicode
