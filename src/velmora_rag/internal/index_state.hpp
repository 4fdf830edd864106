#pragma once
// What a UnifiedIndex holds. Only this component's code reaches in here.
//
// Locks: `writer_mu` guards the full-text writes of this handle (its queue
// and the batches' parts; the database's own writer lock is taken per part,
// after it), `backend_mu` the dense backend and the filter table (exclusive
// for add/remove, shared for search and save), `registry_mu` the registry
// connection. Where two are held together the order is writer, backend,
// registry; the read pools need no index lock. What has been read of the
// registry's vector rows (`vector_rows`, vector_rows.hpp) has two locks of
// its own: one taken before all of these, and one taken with none held.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmora_common/blocking_pool.hpp"
#include "velmora_rag/internal/index_db.hpp"
#include "velmora_rag/internal/lexical_index.hpp"
#include "velmora_rag/internal/unit_filter.hpp"
#include "velmora_rag/internal/vector_content.hpp"
#include "velmora_rag/internal/vector_rows.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_rag/unit.hpp"
#include "velmora_retrieval/dense_backend.hpp"
#include "velmora_sqlite/read_pool.hpp"

namespace velmora::rag::internal {

// The registry's read connections: registry_options() with its file mapped
// into memory (256 MiB at most).
[[nodiscard]] inline sqlite::OpenOptions reader_options() {
  auto o = registry_options();
  o.mmap_size = 268435456;
  return o;
}

// What the start-up's re-index compares a workspace's units with, per
// registry row: its id, the digest of its content_sha, its model (an index
// into the models of the rows read) and whether its model_dim and
// model_ver are the index's dim and 1.
struct RowSummary {
  std::uint64_t id = 0;
  ContentDigest sha{};
  std::uint32_t model = 0;
  bool shape_ok = false;
};
struct ProjectRows {
  std::vector<std::string> models;
  std::vector<RowSummary> rows;  // by id
};

// The rows of the vectors loaded at the open, read in the pass that loads
// their filter values, by project; and the registry's data version then,
// which says whether another process has written it since.
struct RowsAtOpen {
  std::int64_t data_version = -1;
  std::vector<std::string> models;
  std::unordered_map<std::string, std::vector<RowSummary>> by_project;
};

// A full-text change queued by lexical_upsert_unit (a draft) or
// lexical_delete_unit (none) until commit_lexical.
struct QueuedChange {
  std::uint64_t id = 0;
  std::optional<UnitDraft> draft;
};

// Threads a hybrid query's full-text search runs on beside its dense search
// (beside.hpp), kept between queries.
inline constexpr std::size_t kSearchThreads = 4;

struct IndexState {
  // `readers_name` is what the read pool opens (registry_file, or a URI of
  // it for a folder that cannot be written).
  IndexState(std::filesystem::path root_dir, std::filesystem::path registry_file, std::filesystem::path readers_name,
             sqlite::OpenOptions readers)
      : root(std::move(root_dir)),
        registry_path(std::move(registry_file)),
        registry_readers(std::move(readers_name), std::move(readers)) {}

  std::filesystem::path root;
  std::filesystem::path registry_path;
  // Why nothing can be written under `root`, for a folder the process
  // cannot write in: the index is then read as it is, and every write fails
  // with this (read_only_error).
  std::optional<std::string> read_only;

  std::mutex writer_mu;
  std::vector<QueuedChange> queued;
  // Set by close_index_files: nothing is written to the full text again.
  bool writer_closed = false;
  std::unique_ptr<LexicalIndex> lexical;

  // Declared before the backend, which reports its removals to it.
  UnitFilterTable filters;  // under backend_mu
  // Why the filter table could not be loaded at the open, if it could not:
  // every filtered query fails with it.
  std::optional<RagError> filters_failure;

  std::shared_mutex backend_mu;
  std::unique_ptr<TrackedBackend> backend;
  // Under backend_mu: the content_sha each vector was embedded from, for
  // the vectors whose text is known, and the vector row each is
  // (vector_content.hpp).
  VectorContent vector_content;
  // Under backend_mu: what made the vectors of vector_content (the record's,
  // then the start's check's); none when unknown.
  std::optional<VectorsMake> vectors_make;

  std::mutex registry_mu;
  Db registry;  // closed once close_index_files has run

  sqlite::ReadPool registry_readers;

  // The registry's vector rows read into the backend so far.
  VectorRowsSeen vector_rows;

  // The vectors unified.tvim and the registry's vector rows held when the
  // index was opened.
  std::size_t vectors_at_open = 0;
  // Under registry_mu; until the start-up is done (drop_rows_at_open).
  std::optional<RowsAtOpen> rows_at_open;
  // unified.tvim as it was when the vectors were loaded from it: vectors
  // unchanged since are not saved over that same file again.
  std::optional<FileIdentity> loaded_file;
  std::size_t dim = retrieval::kDenseDim;
  std::uint8_t bit_width = retrieval::kDenseBitWidth;

  common::BlockingPool searches{kSearchThreads};
};

struct StateAccess {
  [[nodiscard]] static IndexState& of(const UnifiedIndex& index) { return *index.s_; }
};

// The stores and locks behind `index`.
[[nodiscard]] inline IndexState& state_of(const UnifiedIndex& index) { return StateAccess::of(index); }

// The error of every write to an index opened read only
// (RagErrc::read_only), or none.
[[nodiscard]] inline std::optional<RagError> read_only_error(const IndexState& s) {
  if (!s.read_only) return std::nullopt;
  return RagError(RagErrc::read_only, "cannot write in the index folder " + s.root.string() + ": " + *s.read_only);
}

// Units written in one transaction of the registry, or one commit of the
// full text, at most: a batch write holds either one's writer lock for tens
// of milliseconds at a time, whatever the batch's size, and gives it back in
// between. A writer of another daemon waiting for the registry (retrying
// every quarter of a millisecond) takes it in the pause after each of the
// batch's transactions (velmora_sqlite/wal_upkeep.hpp); one waiting for the
// full text is woken by the system when the lock is given back. Either waits
// about one of the batch's parts, not the batch.
inline constexpr std::size_t kUnitsPerTransaction = 2048;

// And a batch's transaction ends after this long whatever it holds, so a
// slow or busy machine does not stretch the other daemon's wait with it.
inline constexpr std::chrono::milliseconds kTransactionTime{40};

// Started with a transaction: whether kTransactionTime has passed since.
class TransactionTime {
 public:
  [[nodiscard]] bool over() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::now() + kTransactionTime;
};

// A document to write: the unit's id and its draft.
struct LexicalDoc {
  std::uint64_t id = 0;
  const UnitDraft* draft = nullptr;
};

// Deletes the documents of `gone`, then writes each of `docs` whose stored
// document is absent or differs in its text or filter values from what
// lexical_upsert_unit would write, skipping the others; in commits of at
// most kUnitsPerTransaction changes, each taking the database's writer lock
// for itself, waiting for it as `wait` says. Returns the number of
// documents written. On a failure the commit under way is dropped whole;
// the ones before it stay. Takes the full-text writer mutex.
[[nodiscard]] std::expected<std::size_t, RagError> write_changed_documents(IndexState& s,
                                                                           std::span<const std::uint64_t> gone,
                                                                           std::span<const LexicalDoc> docs,
                                                                           const WriterWait& wait);

}  // namespace velmora::rag::internal
