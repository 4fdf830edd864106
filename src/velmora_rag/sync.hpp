#pragma once
// Putting units into the unified index: drafts from workspace nodes, the
// batch write that every synchronisation ends in, and the library diff.
//
// Thread-safety: the functions take the index's locks one at a time (dense
// backend for writing, then full-text writer, then registry), each for one
// part or transaction at most, and never while the embedder runs, so they
// may run beside queries and beside another process writing the same files
// (the full text's writer lock is taken per part of 2,048 changes and given
// back after it). A batch whose store step failed takes the backend lock and
// then the writer once more to take its units back. Two batch writes may
// run at once, but the engine serialises workspace writes and runs the
// start-up ones before serving.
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
};

struct UnitBatch {
  std::vector<BatchUnit> units;
  // Taken out of the dense backend and the full-text index before the batch
  // goes in (ids that are not stored are no error).
  std::vector<std::uint64_t> take_out;
  // Registry rows deleted after the full-text commit, before the upserts.
  std::vector<std::uint64_t> delete_rows;
};

// Embeds the units in calls of at most 256 texts (velmora_ml/calls.hpp)
// and, after each part of up to 2048 units (and 4 MiB of text), under the
// backend's write lock, removes the part's ids that are in `take_out` (with
// the first part, also the other ids of `take_out`) and adds its vectors.
// Then, in short transactions of their own and in the order of the units'
// stored ids: deletes the full-text documents of the other `take_out` ids
// and writes every document that differs from the stored one; deletes
// `delete_rows`; upserts every row that differs from the stored one (model
// = the embedder's model id, model_dim = the index dim, model_ver 1,
// excerpt). A document or row equal to what would be written is left as it
// is, so a rewrite of unchanged units takes no write lock. A failed call
// ends the batch: nothing is written when it is in the first part, else the
// parts before it are written whole (a later write of the same units
// repairs the rest). A store failure ends the batch where it happens, and
// each unit lands whole or not at all: one whose row does not then hold its
// text has its new vector taken out again, and its new document too when
// it has no row (one whose old row stays keeps that row and its document,
// without a vector, until it is written again). Every vector added is
// recorded with the content_sha it was embedded from. A stop requested
// between parts ends the batch as a failed call does, with kBatchStopped
// (one during a call reaches the embedder, which fails the call).
inline constexpr const char* kBatchStopped = "stopped before the batch was written whole";
[[nodiscard]] std::expected<void, RagError> write_unit_batch(UnifiedIndex& index, ml::Embedder& embedder,
                                                             const UnitBatch& batch, std::stop_token stop = {});

// Indexes one appended node: no unit, nothing touched; else a batch of its
// unit taking out its own id first. Every failure is `Invariant` with the
// failure's message, which the engine wraps as its `Retrieval` error.
[[nodiscard]] std::expected<void, retrieval::RetrievalError> sync_workspace_units(
    UnifiedIndex& index, ml::Embedder& embedder, hypergraph_core::WorkspaceId workspace,
    const hypergraph_core::Node& node, std::stop_token stop = {});

// Every indexable node of the workspace (kinds in kIndexableNodeKinds order,
// nodes in store order; a kind whose nodes cannot be read is skipped) as one
// batch taking out all its ids first. No units: nothing is embedded or
// written. Returns the number of units written. A stop ends it as it ends
// write_unit_batch.
[[nodiscard]] std::expected<std::size_t, RagError> reindex_workspace_units(UnifiedIndex& index,
                                                                           ml::Embedder& embedder,
                                                                           hypergraph_core::WorkspaceId workspace,
                                                                           const hypergraph_core::HypergraphStore& store,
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
