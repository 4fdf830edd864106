#pragma once
// The start-up's upkeep of the workspace corpus: each stored workspace's
// units brought in line with its nodes, and the units of workspaces whose
// store is gone taken out. Thread-safety: as the batch write
// (batch_write.hpp); the start-up runs them before requests are served.
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"

namespace velmora::rag {

// Brings the workspace's units in line with its indexable nodes. Reads the
// store's node ids and kinds, and the workspace's documents and rows; a unit
// whose registry row holds its content_sha with the embedder's model, whose
// vector the index holds as embedded from that text and whose document is of
// it is whole and left alone. Then, in parts of kUnitsPerTransaction, each
// whole before the next, the writer waiting as long as it takes:
//   - documents without a registry row go;
//   - units (row, document, vector) whose node is not in the store go: a
//     unit of the workspace's kinds whose id no node read gives, whose node
//     the store does not hold when the part is taken out (looked up under
//     the writer lock, after the unit was read: a node another daemon
//     appended during the start is there);
//   - the other nodes are read by id a part at a time, in the order of
//     their stored unit ids, and written as write_unit_batch writes (a unit
//     that keeps its vector has only its row or document written where they
//     differ). A node row that does not read (one another program wrote)
//     leaves the rest of its kind out, WARN "re-index left out a kind whose
//     nodes do not read" with the row named; any other failure to read them
//     ends the re-index.
// So a start holds one part's nodes and texts, whatever the workspace's
// size. A stop ends it at the end of the part under way (kBatchStopped); the
// reads before the writes give up within a few thousand rows.
struct ReindexCounts {
  std::size_t units = 0;     // units of the workspace's nodes
  std::size_t embedded = 0;  // of them, sent to the embedder
  std::size_t written = 0;   // of them, whose row or document was written without embedding
  std::size_t removed = 0;   // units of nodes not in the store, taken out
};
// How far a re-index is, for a caller that reports it from another thread
// while it runs: set once the node ids are read, then added to a part at a
// time.
struct ReindexProgress {
  std::atomic<std::size_t> nodes{0};    // nodes of the indexed kinds
  std::atomic<std::size_t> pending{0};  // of them, those whose unit the index lacks in part
  std::atomic<std::size_t> read{0};     // of those, read from the store
  std::atomic<std::size_t> written{0};  // units written, whole, of the nodes read
};
[[nodiscard]] std::expected<ReindexCounts, RagError> reindex_workspace_units(
    UnifiedIndex& index, ml::Embedder& embedder, hypergraph_core::WorkspaceId workspace,
    const hypergraph_core::HypergraphStore& store, std::stop_token stop = {}, ReindexProgress* progress = nullptr);

// The projects the index's units name (registry rows and full-text
// documents), each once, ascending. SQLite's or the full text's error.
[[nodiscard]] std::expected<std::vector<std::string>, RagError> indexed_projects(UnifiedIndex& index);

// Takes every unit of `project` (its rows of corpus workspace, its documents
// and their vectors) out of the index: a workspace whose store is no longer
// in the root. In parts of 2,048 units, each whole under the full-text
// writer lock (waiting for it as long as it takes), and each only while
// `gone()`, asked there, still says so: a store that appears meanwhile
// keeps what is left. A stop ends it between parts (kBatchStopped). The
// number of units taken out.
[[nodiscard]] std::expected<std::size_t, RagError> remove_project_units(UnifiedIndex& index, const std::string& project,
                                                                        const std::function<bool()>& gone,
                                                                        std::stop_token stop = {});

}  // namespace velmora::rag
