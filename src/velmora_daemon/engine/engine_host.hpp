#pragma once
// The engine as the host of the claim, finding and retrieval operations:
// its two registry maps with their locks, its unified index, embedder and
// NLI scorer. The tools reach the engine through this host alone.
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"

namespace velmora::daemon::engine {

class EngineHost final : public OperationHost {
 public:
  explicit EngineHost(Engine engine) : engine_(std::move(engine)) {}

  [[nodiscard]] bool has_workspace(WorkspaceId id) const override;
  [[nodiscard]] std::expected<std::shared_ptr<hypergraph_core::KindRegistry>, EngineError> ensure_workspace(
      WorkspaceId id) const override;
  [[nodiscard]] StoreSection read_stores() const override;
  // Closed once close_writes has run.
  [[nodiscard]] StoreSection write_stores() override;
  // sync_workspace_units with the engine's embedder; its failure is Retrieval.
  [[nodiscard]] std::expected<void, EngineError> sync_node(WorkspaceId id, const hypergraph_core::Node& node) override;
  // query_index of the engine's state.
  [[nodiscard]] std::expected<std::vector<rag::RagHit>, rag::RagError> query_index(const rag::RagQuery& query,
                                                                                   std::stop_token stop) override;
  [[nodiscard]] std::shared_ptr<ml::NliScorer> nli_scorer() const override;
  // The engine's embedder, for the tools that embed outside an operation
  // (the code index's semantic search).
  [[nodiscard]] std::shared_ptr<ml::Embedder> embedder() const;

 private:
  Engine engine_;
};

}  // namespace velmora::daemon::engine
