#pragma once
// The batch write for the re-index, which writes in several batches.
#include <expected>
#include <stop_token>

#include "velmora_ml/embedder.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"

namespace velmora::rag::internal {

// write_unit_batch, answering whether any part took the full-text writer
// lock, so a caller writing in several batches leaves a waiting writer of
// another daemon its turn between them too.
[[nodiscard]] std::expected<bool, RagError> write_batch(UnifiedIndex& index, ml::Embedder& embedder,
                                                        const UnitBatch& batch, std::stop_token stop);

}  // namespace velmora::rag::internal
