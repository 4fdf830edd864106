#pragma once
// Putting units into the unified index: drafts from workspace nodes, the
// batch write that every synchronisation ends in, and the library diff.
//
// Thread-safety: a batch goes in parts of up to 2,048 units. For each part,
// after its embedding (under no lock), the functions hold the full-text
// writer (this handle's writer mutex and the database's writer lock, in
// that order) and within it take the dense backend lock for writing and
// then the registry, one at a time. So they may run beside queries and
// beside another process writing the same files, which waits at most one
// part. Two batch writes may run at once, but the engine serialises
// workspace writes and runs the start-up ones before serving.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/records.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_rag/unit.hpp"
#include "velmora_retrieval/error.hpp"

namespace velmora::rag {

// The eleven node kinds that yield a unit, in re-index order.
inline constexpr const char* kIndexableNodeKinds[] = {
    "velmora.claim.assertion", "velmora.evidence.pdf_span", "velmora.code.doc_block",
    "velmora.code.fn",         "velmora.code.struct",       "velmora.code.enum",
    "velmora.code.trait",      "velmora.code.module",       "velmora.code.type_alias",
    "velmora.code.constant",   "velmora.code.static"};

// The unit of a workspace node, or none: the kind must be indexable and the
// attributes an object; claims, PDF spans and doc blocks take their "text"
// string, code items "<signature_summary> <canonical_path>" (the path alone
// when the summary is not a non-empty string). A text that is blank under
// Unicode White_Space gives none; otherwise it is kept untrimmed. The draft:
// corpus workspace, project and native_id the workspace and node id texts,
// ord 0.
[[nodiscard]] std::optional<UnitDraft> workspace_unit_drafts(hypergraph_core::WorkspaceId workspace,
                                                             const hypergraph_core::Node& node);

// `embed_documents` over the drafts' texts, in calls of at most 256 texts
// (none for no drafts).
// Fails with the embedder's error, or without writing anything when a
// call's reply is not one vector of `dim` finite values (|v| < 1e16) per
// text (n and m count that call's; i counts the whole list):
//   "embedder returned {n} vectors for {m} texts"
//   "embedder returned {d} values for text {i}; the index holds {dim}"
//   "embedder returned an unusable value {v} for text {i} at {j}"
// `stop` reaches the embedder here and in the writes below, so a cancelled
// caller frees the ML worker.
// The same checks over `texts` with the vectors back to back, as every batch
// write hands them to the dense backend.
[[nodiscard]] std::expected<ml::EmbeddingRows, RagError> embed_unit_rows(ml::Embedder& embedder,
                                                                       const std::vector<std::string>& texts,
                                                                       std::size_t dim = ml::kEmbeddingDim,
                                                                       std::stop_token stop = {});
[[nodiscard]] std::expected<std::vector<ml::Embedding>, RagError> embed_unit_texts(
    ml::Embedder& embedder, std::span<const UnitDraft> drafts, std::size_t dim = ml::kEmbeddingDim,
    std::stop_token stop = {});

struct BatchUnit {
  std::uint64_t id = 0;
  UnitDraft draft;
  // False for a unit whose vector the index holds already, embedded from
  // this text with this model: only its row and document are written, where
  // they differ.
  bool embed = true;
};

struct UnitBatch {
  std::vector<BatchUnit> units;
  // Other ids taken out of the dense backend and the full-text index with
  // the first part (ids that are not stored are no error). A unit to embed
  // always loses the vector its id had.
  std::vector<std::uint64_t> take_out;
  // Registry rows deleted with the first part, after the full-text
  // deletions and before the upserts.
  std::vector<std::uint64_t> delete_rows;
  // A start-up's batch, which no caller waits for, waits for another
  // process's full-text writer as long as it takes, saying so at WARN every
  // 5 s; a call's gives up after 5 s (internal::writer_busy_error).
  bool keep_waiting_for_writer = false;
};

// Writes the units in the order of their stored ids, in parts of up to 2,048
// units (and 4 MiB of text), each part whole before the next begins: its
// units to embed are embedded (calls of at most 256 texts,
// velmora_ml/calls.hpp); then, holding the full-text writer lock, their
// vectors replace any of their ids (with the first part, the other
// `take_out` ids go, their documents and then `delete_rows`), every row
// that differs from the stored one is upserted (model = the embedder's model
// id, model_dim = the index dim, model_ver 1, excerpt), and every document
// that differs is written, in one commit. A document or row equal to what
// would be written is left as it is. Another daemon therefore finds a part's
// units by their words as soon as the part is done, and a kill leaves at
// most one part with rows but no documents.
// A failed embedding call, a writer lock not taken (busy past 5 s, or
// `stop`) or a failed add ends the batch with that part unwritten and the
// parts before it whole. A store failure after the part's rows ends it too,
// and each unit lands whole or not at all: one whose document does not then
// hold its text has its new vector taken out again, and its row and any
// document with it. Every vector added is recorded with the content_sha it
// was embedded from. A stop requested between parts ends the batch with
// kBatchStopped. An index opened read only (read_only_reason) fails at once,
// before any embedding, as do the re-index and removals below.
inline constexpr const char* kBatchStopped = "stopped before the batch was written whole";
[[nodiscard]] std::expected<void, RagError> write_unit_batch(UnifiedIndex& index, ml::Embedder& embedder,
                                                             const UnitBatch& batch, std::stop_token stop = {});

// Indexes one appended node: no unit, nothing touched; else a batch of its
// unit taking out its own id first. A failure of the embedder (its call, or
// a reply that does not fit) is `Ml`, one of the index's files (busy past
// the bound, read-only, full, gone) `Io`, each with the failure's text,
// which the engine wraps as its `Retrieval` error.
[[nodiscard]] std::expected<void, retrieval::RetrievalError> sync_workspace_units(
    UnifiedIndex& index, ml::Embedder& embedder, hypergraph_core::WorkspaceId workspace,
    const hypergraph_core::Node& node, std::stop_token stop = {});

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
[[nodiscard]] std::expected<ReindexCounts, RagError> reindex_workspace_units(UnifiedIndex& index,
                                                                             ml::Embedder& embedder,
                                                                             hypergraph_core::WorkspaceId workspace,
                                                                             const hypergraph_core::HypergraphStore& store,
                                                                             std::stop_token stop = {});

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
[[nodiscard]] std::expected<std::size_t, RagError> remove_project_units(UnifiedIndex& index,
                                                                       const std::string& project,
                                                                       const std::function<bool()>& gone,
                                                                       std::stop_token stop = {});

// The library diff against the registry rows of corpus library, keyed by
// (native_id, ord): drafts whose key has a row with the same content_sha,
// and whose row's unit `held` confirms is in the dense and full-text stores,
// are left alone; the others form `changed` (draft order, ids computed), so
// a unit lost from either store is written again; `stale` holds the ids of
// rows whose key no draft has (row order); `replaced` the ids of changed
// drafts whose key has a row.
struct LibraryDiff {
  std::vector<BatchUnit> changed;
  std::vector<std::uint64_t> stale;
  std::vector<std::uint64_t> replaced;
};
[[nodiscard]] LibraryDiff diff_library_units(std::span<const UnitDraft> drafts, std::span<const RegistryKeyRow> rows,
                                             const std::function<bool(std::uint64_t)>& held);

// PDF lines to word windows: the lines joined by blanks and split at Unicode
// white space; up to 480 words give one window, more give windows of 480
// words starting every 416 words, the last one reaching the final word. No
// words, no windows.
inline constexpr std::size_t kChunkWords = 480;
inline constexpr std::size_t kChunkStride = 416;
[[nodiscard]] std::vector<std::string> chunk_words(std::span<const std::string> lines);

}  // namespace velmora::rag
