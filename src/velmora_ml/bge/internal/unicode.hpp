#pragma once
// The character rules of the BERT normaliser and pre-tokeniser, over the
// generated tables. All functions are pure and thread-safe.
#include <string>

#include "velmora_ml/bge/internal/unicode_tables.hpp"

namespace velmora::ml::bge::unicode {

[[nodiscard]] CharClass char_class(char32_t c);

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

}  // namespace velmora::ml::bge::unicode
