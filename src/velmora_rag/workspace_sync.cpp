/*
 * Turns one node into at most one draft and passes it to the batch write as a batch of one,
 * converting a failure there into a retrieval error.
 */
#include "velmora_rag/workspace_sync.hpp"

#include <utility>

#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/workspace_drafts.hpp"

namespace velmora::rag {

namespace hc = hypergraph_core;

std::expected<void, retrieval::RetrievalError> sync_workspace_units(UnifiedIndex& index, ml::Embedder& embedder,
                                                                    hc::WorkspaceId workspace, const hc::Node& node,
                                                                    std::stop_token stop) {
  auto draft = workspace_unit_drafts(workspace, node);
  if (!draft) return {};
  UnitBatch batch;
  // Computed while the draft is still intact, since the push into units moves it away; the removal
  // and the new unit share this id.
  const std::uint64_t id = unit_id(*draft);
  batch.take_out.push_back(id);
  batch.units.push_back({id, std::move(*draft)});
  auto written = write_unit_batch(index, embedder, batch, std::move(stop));
  if (!written) return std::unexpected(retrieval_error(written.error()));
  return {};
}

}  // namespace velmora::rag
