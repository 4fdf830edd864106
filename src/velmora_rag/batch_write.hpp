#pragma once
// The batch write every synchronisation of units ends in: their vectors,
// registry rows and full-text documents, written in parts, each whole.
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
#include <stop_token>
#include <vector>

#include "velmora_ml/embedder.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag {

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
  // 5 s; a call's gives up after 5 s (RagErrc::busy).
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
// kBatchStopped (RagErrc::stopped). An index opened read only (read_only_reason) fails at once,
// before any embedding (RagErrc::read_only), as do the re-index and
// removals (workspace_reindex.hpp).
inline constexpr const char* kBatchStopped = "stopped before the batch was written whole";
[[nodiscard]] std::expected<void, RagError> write_unit_batch(UnifiedIndex& index, ml::Embedder& embedder,
                                                             const UnitBatch& batch, std::stop_token stop = {});

}  // namespace velmora::rag
