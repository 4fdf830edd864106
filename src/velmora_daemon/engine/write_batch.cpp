/*
 * Collects drafts as checked nodes and edges, then writes them to a workspace's store and brings
 * the unified index in line. A WriteBatch only holds records in memory; a WriteSection holds the
 * stores' write section and does the writing. The order is fixed: fill the batch, begin a section,
 * append to the store, then sync the nodes marked for indexing. A draft that fails its check is
 * reported before the store is touched.
 */
#include "velmora_daemon/engine/write_batch.hpp"

#include "hypergraph_core/construct.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

WriteBatch::WriteBatch(hg::WorkspaceId workspace, std::shared_ptr<const hg::KindRegistry> registry)
    : workspace_(workspace), registry_(std::move(registry)) {}

// Checks the draft against the kind registry while building the node. On failure the batch stays
// unchanged.
std::expected<void, hg::HypergraphError> WriteBatch::add(claims::NodeDraft draft) {
  auto node = hg::node_new(hg::NewNode{.id = draft.id,
                                       .workspace_id = workspace_,
                                       .kind = std::move(draft.kind),
                                       .schema_version = claims::kRecordSchemaVersion,
                                       .attrs = std::move(draft.attrs),
                                       .i18n = {},
                                       .created_at = std::nullopt,
                                       .created_by = draft.creator},
                           *registry_);
  if (!node) return std::unexpected(std::move(node.error()));
  // Taken before the push, so the size is the position the node is about to get: with two nodes
  // held, the third records 2. Positions stay valid when `nodes_` reallocates, where pointers
  // would not.
  if (draft.indexed) indexed_.push_back(nodes_.size());
  nodes_.push_back(std::move(*node));
  return {};
}

// Takes a finished node as it is, with no registry check, and never marks it for indexing.
void WriteBatch::add(hg::Node node) { nodes_.push_back(std::move(node)); }

std::expected<void, hg::HypergraphError> WriteBatch::add(claims::EdgeDraft draft) {
  auto edge = hg::edge_new(hg::NewEdge{.id = draft.id,
                                       .workspace_id = workspace_,
                                       .kind = std::move(draft.kind),
                                       .schema_version = claims::kRecordSchemaVersion,
                                       .source = draft.source,
                                       .targets = {draft.target},
                                       .attrs = std::move(draft.attrs),
                                       .created_at = std::nullopt,
                                       .created_by = draft.creator},
                           *registry_);
  if (!edge) return std::unexpected(std::move(edge.error()));
  edges_.push_back(std::move(*edge));
  return {};
}

// Stops at the first draft that fails, and those added before it stay in the batch, so a batch
// that returned an error should be dropped, not committed.
std::expected<void, hg::HypergraphError> WriteBatch::add(claims::RecordDrafts drafts) {
  for (auto& node : drafts.nodes)
    if (auto added = add(std::move(node)); !added) return added;
  for (auto& node : drafts.resolved) add(std::move(node));
  for (auto& edge : drafts.edges)
    if (auto added = add(std::move(edge)); !added) return added;
  return {};
}

// The pointers lead into `nodes_`, so they hold only until another node is added or the batch goes
// away.
std::vector<const hg::Node*> WriteBatch::indexed() const {
  std::vector<const hg::Node*> out;
  out.reserve(indexed_.size());
  for (std::size_t i : indexed_) out.push_back(&nodes_[i]);
  return out;
}

std::expected<WriteSection, EngineError> WriteSection::begin(OperationHost& host, hg::WorkspaceId workspace,
                                                             const std::stop_token& stop) {
  StoreSection section = host.write_stores();
  // Checked once the section is obtained, so a stop requested up to that point still cancels
  // before any store is looked up.
  if (section.closed() || stop.stop_requested()) return std::unexpected(write_cancelled());
  auto store = section_store(section, workspace);
  if (!store) return std::unexpected(std::move(store.error()));
  // The section moves into the result together with the store found through it, so the store is
  // used only while the section is held.
  return WriteSection(host, workspace, std::move(section), **store);
}

std::expected<hg::HypergraphStore::Appended, EngineError> WriteSection::append(const WriteBatch& batch) const {
  auto appended = store_->append_records(batch.nodes(), batch.edges());
  if (!appended) return std::unexpected(EngineError::substrate(std::move(appended.error())));
  return std::move(*appended);
}

// The store comes first, so a failed append leaves the index untouched. An error from the index
// step arrives after the append has succeeded; it does not mean that nothing was stored.
std::expected<hg::HypergraphStore::Appended, EngineError> WriteSection::commit(const WriteBatch& batch) const {
  auto appended = append(batch);
  if (!appended) return appended;
  if (auto indexed = index_batch(*host_, batch); !indexed) return std::unexpected(std::move(indexed.error()));
  return appended;
}

std::expected<hg::HypergraphStore::Appended, EngineError> WriteSection::commit(
    std::shared_ptr<const hg::KindRegistry> registry, claims::RecordDrafts drafts) const {
  WriteBatch batch(workspace_, std::move(registry));
  if (auto added = batch.add(std::move(drafts)); !added)
    return std::unexpected(EngineError::substrate(std::move(added.error())));
  return commit(batch);
}

// Syncs in the order the nodes were added and stops at the first failure, leaving earlier nodes
// synced. A batch with no marked nodes succeeds without calling the host.
std::expected<void, EngineError> index_batch(OperationHost& host, const WriteBatch& batch) {
  for (const hg::Node* node : batch.indexed()) {
    if (auto synced = host.sync_node(batch.workspace(), *node); !synced) return synced;
  }
  return {};
}

}  // namespace velmora::daemon::engine
