#pragma once
// The vectors of units' texts, from the engine's embedder, checked before
// any of them reaches the dense backend.
#include <cstddef>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "velmora_ml/embedder.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag {

// `embed_documents` over the drafts' texts, in calls of at most 256 texts
// (none for no drafts).
// Fails with the embedder's error, or without writing anything when a
// call's reply is not one vector of `dim` finite values (|v| < 1e16) per
// text (n and m count that call's; i counts the whole list):
//   "embedder returned {n} vectors for {m} texts"
//   "embedder returned {d} values for text {i}; the index holds {dim}"
//   "embedder returned an unusable value {v} for text {i} at {j}"
// each of code RagErrc::embedder. `stop` reaches the embedder here and in
// the batch writes, so a cancelled caller frees the ML worker.
// The same checks over `texts` with the vectors back to back, as every batch
// write hands them to the dense backend.
[[nodiscard]] std::expected<ml::EmbeddingRows, RagError> embed_unit_rows(ml::Embedder& embedder,
                                                                         const std::vector<std::string>& texts,
                                                                         std::size_t dim = ml::kEmbeddingDim,
                                                                         std::stop_token stop = {});
[[nodiscard]] std::expected<std::vector<ml::Embedding>, RagError> embed_unit_texts(ml::Embedder& embedder,
                                                                                   std::span<const UnitDraft> drafts,
                                                                                   std::size_t dim = ml::kEmbeddingDim,
                                                                                   std::stop_token stop = {});

}  // namespace velmora::rag
