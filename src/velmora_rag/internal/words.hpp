#pragma once
// The full-text terms of unit texts and query texts, made of their words
// (velmora_rag/words.hpp).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_rag/words.hpp"

namespace velmora::rag::internal {

// Longest full-text term in bytes: the index's own limit on a term is 245
// bytes, and the prefixed exact-value terms need room beside it.
inline constexpr std::size_t kMaxTermBytes = 240;

// The full-text terms of `text`: its words case-folded (Unicode simple
// folding, accents kept), each cut to kMaxTermBytes on a character boundary,
// repeats kept, in order.
[[nodiscard]] std::vector<std::string> lexical_terms(std::string_view text);

}  // namespace velmora::rag::internal
