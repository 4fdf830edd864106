#include "velmora_daemon/engine/engine_host.hpp"
#include "velmora_rag/workspace_sync.hpp"


namespace velmora::daemon::engine {

namespace {

template <class Guard>
StoreSection section_over(Guard guard, bool closed = false) {
  auto held = std::make_shared<Guard>(std::move(guard));
  const Guard* view = held.get();
  return StoreSection(
      held,
      [view](WorkspaceId id) -> const hypergraph_core::HypergraphStore* {
        auto it = (*view)->find(id);
        return it == (*view)->end() ? nullptr : it->second.get();
      },
      closed);
}

}  // namespace

bool EngineHost::has_workspace(WorkspaceId id) const { return engine_.has_workspace(id); }

std::expected<std::shared_ptr<hypergraph_core::KindRegistry>, EngineError> EngineHost::ensure_workspace(
    WorkspaceId id) const {
  return engine_.ensure_workspace(id);
}

StoreSection EngineHost::read_stores() const { return section_over(engine_.state->workspace_stores.read()); }

StoreSection EngineHost::write_stores() {
  auto guard = engine_.state->workspace_stores.write();
  // Set under this lock, so it is read after any close_writes has finished.
  const bool closed = engine_.state->writes_closed.load();
  return section_over(std::move(guard), closed);
}

std::expected<void, EngineError> EngineHost::sync_node(WorkspaceId id, const hypergraph_core::Node& node) {
  auto embedder = engine_embedder(*engine_.state);
  // The node is stored: the write it belongs to runs to its end whatever its
  // caller does, and gives up only when the process ends (close_writes).
  auto synced =
      rag::sync_workspace_units(engine_.state->unified, *embedder, id, node, engine_.state->ending.get_token());
  if (!synced) return std::unexpected(EngineError::retrieval(std::move(synced.error())));
  return {};
}

std::expected<std::vector<rag::RagHit>, rag::RagError> EngineHost::query_index(const rag::RagQuery& query,
                                                                               std::stop_token stop) {
  return engine::query_index(*engine_.state, query, std::move(stop));
}

std::shared_ptr<ml::NliScorer> EngineHost::nli_scorer() const { return engine_nli_scorer(*engine_.state); }

std::shared_ptr<ml::Embedder> EngineHost::embedder() const { return engine_embedder(*engine_.state); }

}  // namespace velmora::daemon::engine
