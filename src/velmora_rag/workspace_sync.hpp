#pragma once
// Indexing one workspace node right after it is appended (claim authoring
// and commit). Thread-safety: as the batch write (batch_write.hpp).
#include <expected>
#include <stop_token>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/records.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_retrieval/error.hpp"

namespace velmora::rag {

// Indexes one appended node: no unit, nothing touched; else a batch of its
// unit taking out its own id first. Any failure (the embedder's call or a
// reply that does not fit, one of the index's files busy past the bound,
// read-only, full or gone) is `Invariant` with the failure's text
// (retrieval_error), which the engine wraps as its `Retrieval` error.
[[nodiscard]] std::expected<void, retrieval::RetrievalError> sync_workspace_units(
    UnifiedIndex& index, ml::Embedder& embedder, hypergraph_core::WorkspaceId workspace,
    const hypergraph_core::Node& node, std::stop_token stop = {});

}  // namespace velmora::rag
