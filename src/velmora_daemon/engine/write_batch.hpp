#pragma once
// The one way the engine writes to an evidence graph, in the shape of a
// key-value store's write batch: an operation builds every node and edge it
// will store into a WriteBatch, takes the store map's write lock once
// (WriteSection::begin) and commits the batch once.
//
// What a write stores is the claims model's to say (velmora_claims hands
// out each write's records as drafts); the batch builds and stores them.
//
// Whole records: commit appends the whole batch in one store transaction
// (HypergraphStore::append_records), before any index sync, so what a write
// stores is whole or absent whatever fails later. Every record has an id
// derived from its content, and one already stored counts as done, so a
// request repeated with the same content stores nothing new. A claim's
// content names its speaker: one authored without a speaker label gets a
// fresh principal each time, so authoring it twice stores two claims.
//
// Cancellation: a write looks at its caller's stop token once, in
// WriteSection::begin, when it holds the write lock and has appended
// nothing. From there on it runs to its end, index syncs included; its
// caller only drops the answer.
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "hypergraph_core/records.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_claims/drafts.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"

namespace velmora::daemon::engine {

// The records of one write, in the order they are added, each built from
// its draft (schema version 0.1, created now) and validated against the
// workspace's kind registry as it is added. Not thread-safe.
class WriteBatch {
 public:
  WriteBatch(hypergraph_core::WorkspaceId workspace, std::shared_ptr<const hypergraph_core::KindRegistry> registry);

  // Builds the node and adds it, to be indexed once stored when the draft
  // says so; the builder's error, nothing added, when it does not build.
  [[nodiscard]] std::expected<void, hypergraph_core::HypergraphError> add(claims::NodeDraft draft);
  // Builds the edge and adds it; the builder's error, nothing added.
  [[nodiscard]] std::expected<void, hypergraph_core::HypergraphError> add(claims::EdgeDraft draft);
  // Adds a node built elsewhere (the evidence node a resolved reference
  // brings); it is not indexed.
  void add(hypergraph_core::Node node);
  // Every draft in the order RecordDrafts states; the first builder's error,
  // with the drafts before it added.
  [[nodiscard]] std::expected<void, hypergraph_core::HypergraphError> add(claims::RecordDrafts drafts);

  [[nodiscard]] hypergraph_core::WorkspaceId workspace() const { return workspace_; }
  [[nodiscard]] const std::vector<hypergraph_core::Node>& nodes() const { return nodes_; }
  [[nodiscard]] const std::vector<hypergraph_core::Edge>& edges() const { return edges_; }
  // The nodes whose drafts are indexed, in order.
  [[nodiscard]] std::vector<const hypergraph_core::Node*> indexed() const;

 private:
  hypergraph_core::WorkspaceId workspace_;
  std::shared_ptr<const hypergraph_core::KindRegistry> registry_;
  std::vector<hypergraph_core::Node> nodes_;
  std::vector<hypergraph_core::Edge> edges_;
  std::vector<std::size_t> indexed_;  // positions in nodes_
};

// One write's hold on the store map's write lock and the workspace's store
// under it. The lock goes with the section.
class WriteSection {
 public:
  // Takes the store map's write lock (waiting for it) and finds the
  // workspace's store: the last point at which the write may stop.
  // write_cancelled() when `stop` was requested or the engine takes no more
  // writes, UnknownWorkspace when the map has no store for it; nothing is
  // stored either way.
  [[nodiscard]] static std::expected<WriteSection, EngineError> begin(OperationHost& host,
                                                                      hypergraph_core::WorkspaceId workspace,
                                                                      const std::stop_token& stop);

  // The workspace's store, for what the write reads under the lock.
  [[nodiscard]] const hypergraph_core::HypergraphStore& store() const { return *store_; }

  // Appends every record of `batch` in one store transaction: Substrate,
  // nothing of the batch stored, when that fails. Then, still under the
  // lock, index_batch: its error leaves the records stored. Which records
  // this call newly stored.
  [[nodiscard]] std::expected<hypergraph_core::HypergraphStore::Appended, EngineError> commit(
      const WriteBatch& batch) const;
  // A batch of the workspace built from `drafts` against `registry`, then
  // commit: Substrate with the builder's error, nothing stored, when a
  // draft does not build.
  [[nodiscard]] std::expected<hypergraph_core::HypergraphStore::Appended, EngineError> commit(
      std::shared_ptr<const hypergraph_core::KindRegistry> registry, claims::RecordDrafts drafts) const;
  // The append alone, for a write that lets the lock go before it indexes.
  [[nodiscard]] std::expected<hypergraph_core::HypergraphStore::Appended, EngineError> append(
      const WriteBatch& batch) const;

 private:
  WriteSection(OperationHost& host, hypergraph_core::WorkspaceId workspace, StoreSection section,
               const hypergraph_core::HypergraphStore& store)
      : host_(&host), workspace_(workspace), section_(std::move(section)), store_(&store) {}

  OperationHost* host_;
  hypergraph_core::WorkspaceId workspace_;
  StoreSection section_;  // holds the lock
  const hypergraph_core::HypergraphStore* store_;
};

// Hands each node of `batch` added with Index::Yes to host.sync_node, in
// order: the first sync's error. Only for a batch whose records are stored.
[[nodiscard]] std::expected<void, EngineError> index_batch(OperationHost& host, const WriteBatch& batch);

}  // namespace velmora::daemon::engine
