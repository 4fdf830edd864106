#pragma once
// What a UnifiedIndex holds. Only this component's code reaches in here.
//
// Locks: `writer_mu` guards the full-text writes of this handle (its queue
// and the batches' parts; the database's own writer lock is taken per part,
// after it), `backend_mu` the dense backend and the filter table (exclusive
// for add/remove, shared for search and save), `registry_mu` the registry
// connection. Where two are held together the order is writer, backend,
// registry; the read pools need no index lock.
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
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora_rag/internal/index_db.hpp"
#include "velmora_rag/internal/lexical_index.hpp"
#include "velmora_rag/internal/unit_filter.hpp"
#include "velmora_rag/internal/vector_content.hpp"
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

// A full-text change queued by lexical_upsert_unit (a draft) or
// lexical_delete_unit (none) until commit_lexical.
struct QueuedChange {
  std::uint64_t id = 0;
  std::optional<UnitDraft> draft;
};

struct IndexState {
  IndexState(std::filesystem::path root_dir, std::filesystem::path registry_file)
      : root(std::move(root_dir)),
        registry_path(registry_file),
        registry_readers(std::move(registry_file), reader_options()) {}

  std::filesystem::path root;
  std::filesystem::path registry_path;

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
  // the vectors whose text is known (vector_content.hpp).
  VectorContent vector_content;

  std::mutex registry_mu;
  Db registry;  // closed once close_index_files has run

  // What the lexical list has learnt of its documents' units having a
  // registry row, by document number in the full-text database named
  // `rows_database` (forgotten when another one is found there). Writers
  // put a unit's row before its document and take it out after (sync.cpp,
  // the library sync), so documents without rows are left only by an
  // earlier version or a registry changed behind the index; a document seen
  // with a row keeps it but for the latter, and then its row's fetch passes
  // it over as any row-less hit. A document seen without one may get it at
  // any commit: that is kept only while the registry's data version stays
  // `rows_version` (read on `version_db` at every search, which never
  // writes).
  static constexpr std::uint8_t kRowUnknown = 0, kHasRow = 1, kNoRow = 2;
  static constexpr std::uint32_t kRowStatesMax = 1u << 26;  // documents numbered past it are not remembered
  std::shared_mutex rows_mu;
  std::string rows_database;
  std::vector<std::uint8_t> row_states;
  std::int64_t rows_version = -1;
  // Under rows_mu, for `rows_version`: the runs of documents known to have
  // no row, how many were learnt one by one, and whether every document
  // was learnt at once.
  LexicalIndex::Runs no_row_runs;
  std::size_t no_rows_learnt = 0;
  bool learnt_every_row = false;
  std::mutex version_mu;
  Db version_db;  // closed until the first search, and once closed
  bool version_closed = false;

  sqlite::ReadPool registry_readers;

  std::size_t vectors_at_open = 0;  // what unified.tvim held when the index was opened
  // unified.tvim as it was when the vectors were loaded from it: vectors
  // unchanged since are not saved over that same file again.
  std::optional<FileIdentity> loaded_file;
  std::size_t dim = retrieval::kDenseDim;
  std::uint8_t bit_width = retrieval::kDenseBitWidth;

  // Learning every document's row at once reads every document and every
  // registry id (most of a second at 300,000 units), so it runs on a thread
  // of its own, one at a time, and no query waits for it. Declared last: the
  // thread is joined before anything it reads goes.
  std::atomic<bool> learning{false};
  std::mutex learner_mu;
  std::jthread learner;
};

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
