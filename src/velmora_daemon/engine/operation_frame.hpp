#pragma once
// The frame every claim, finding and retrieval operation runs in: the
// workspace check, the kind registry, then a section holding the store map's
// lock. Writes take their records from the claims model (velmora_claims'
// drafts) and commit them through write_batch.hpp.
//
// Operations reach the engine only through OperationHost (its registry
// maps, index and scorer), and the tools reach the operations only through
// the engine's host (engine_host.hpp), so they run the same against the
// engine and against a test double.
//
// Lock order: the store map's read lock (inside has_workspace), the
// kind-registry map's read lock (inside ensure_workspace), then the store
// map's write lock, held by a StoreSection until it is destroyed. Nobody
// waits for the store map while holding the kind-registry map.
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "hypergraph_core/records.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_rag/query.hpp"

namespace velmora::daemon::engine {

// A held lock over the store map and the lookup of stores under it. The
// pointers it hands out stay valid while the section lives.
class StoreSection {
 public:
  using Lookup = std::function<const hypergraph_core::HypergraphStore*(hypergraph_core::WorkspaceId)>;
  StoreSection(std::shared_ptr<void> guard, Lookup lookup, bool closed = false)
      : guard_(std::move(guard)), lookup_(std::move(lookup)), closed_(closed) {}

  // The workspace's store, or null when the map has none.
  [[nodiscard]] const hypergraph_core::HypergraphStore* store(hypergraph_core::WorkspaceId id) const {
    return lookup_(id);
  }
  // The engine takes no more writes (the process is ending).
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  std::shared_ptr<void> guard_;  // the lock guard; released with the section
  Lookup lookup_;
  bool closed_;
};

// What an operation needs of the engine. Implementations are thread-safe.
class OperationHost {
 public:
  virtual ~OperationHost() = default;

  // Takes and releases the store map's read lock.
  [[nodiscard]] virtual bool has_workspace(hypergraph_core::WorkspaceId id) const = 0;
  // Takes and releases the kind-registry map's read lock; UnknownWorkspace
  // with the id's text when absent.
  [[nodiscard]] virtual std::expected<std::shared_ptr<hypergraph_core::KindRegistry>, EngineError> ensure_workspace(
      hypergraph_core::WorkspaceId id) const = 0;
  // The store map under its read lock (shared with other readers).
  [[nodiscard]] virtual StoreSection read_stores() const = 0;
  // The store map under its write lock (exclusive), closed once the engine
  // takes no more writes.
  [[nodiscard]] virtual StoreSection write_stores() = 0;
  // Indexes one stored node into the unified index, embedding its text
  // with the engine's embedder; the sync's own error on failure. Always
  // part of a write whose records are stored, so nothing stops it early.
  [[nodiscard]] virtual std::expected<void, EngineError> sync_node(hypergraph_core::WorkspaceId id,
                                                                   const hypergraph_core::Node& node) = 0;
  // One query over the unified index, embedding with the engine's embedder;
  // `stop` reaches the embedder. The query's own error. Takes no engine lock.
  [[nodiscard]] virtual std::expected<std::vector<rag::RagHit>, rag::RagError> query_index(const rag::RagQuery& query,
                                                                                           std::stop_token stop) = 0;
  // The engine's NLI scorer. Never null.
  [[nodiscard]] virtual std::shared_ptr<ml::NliScorer> nli_scorer() const = 0;
};

// The workspace check and its kind registry: UnknownWorkspace (the id's
// text) when the store map lacks the workspace, else ensure_workspace's
// answer.
[[nodiscard]] std::expected<std::shared_ptr<hypergraph_core::KindRegistry>, EngineError> check_workspace(
    const OperationHost& host, hypergraph_core::WorkspaceId id);

// The bound workspace's store under a held section. Workspaces are never
// removed, so a miss after check_workspace only happens with a broken host;
// it answers UnknownWorkspace rather than crash.
[[nodiscard]] std::expected<const hypergraph_core::HypergraphStore*, EngineError> section_store(
    const StoreSection& section, hypergraph_core::WorkspaceId id);

// A write stopped before its first append: Io with the system's
// "operation canceled" text. Its caller has gone, so nobody reads it.
[[nodiscard]] EngineError write_cancelled();

}  // namespace velmora::daemon::engine
