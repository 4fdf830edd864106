#pragma once
// One call of the embedder as the batch writes make it (embedding.cpp).
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "velmora_ml/embedder.hpp"
#include "velmora_rag/error.hpp"

namespace velmora::rag::internal {

// One embedding call over `texts`: the vectors back to back, checked so a
// short or malformed reply never reaches the stores, where it would misalign
// ids and vectors (the failures of embed_unit_rows). Texts are numbered from
// `first`, their place in the whole list.
[[nodiscard]] std::expected<ml::EmbeddingRows, RagError> embed_call(ml::Embedder& embedder,
                                                                    std::vector<std::string> texts, std::size_t first,
                                                                    std::size_t dim, std::stop_token stop);

// `more`'s vectors after `to`'s.
void append_rows(ml::EmbeddingRows& to, ml::EmbeddingRows&& more);

}  // namespace velmora::rag::internal
