#pragma once
// What a UnifiedIndex holds, and the only way to reach it: every store is a
// private member marked with the mutex that guards it, and every function
// that touches one is a member of IndexState that takes that mutex (Clang's
// -Wthread-safety checks each access). The rest of this component works
// through the named sections below, each handing its body the store under
// its lock for the duration of the call.
//
// Lock order, for the sections that nest (the only place it is kept):
//   rows followed  >  full-text queue  >  dense stores  >  registry  >  rows held
// A section may open a later one inside its body, never an earlier one.
// The read pool, the full-text index and the search threads are safe from
// any thread and take no index lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmora_common/blocking_pool.hpp"
#include "velmora_common/mutex.hpp"
#include "velmora_common/thread_annotations.hpp"
#include "velmora_rag/internal/index_db.hpp"
#include "velmora_rag/internal/lexical_index.hpp"
#include "velmora_rag/internal/unit_filter.hpp"
#include "velmora_rag/internal/vector_content.hpp"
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

// The full-text changes of this handle: its queue, and whether the files
// are closed (close_index_files: nothing is written to the full text again).
struct FullTextQueue {
  std::vector<QueuedChange> queued;
  bool closed = false;
};

// The dense side: the backend with the filter values and texts of its
// vectors.
struct DenseStores {
  // Declared before the backend, which reports its removals to it.
  UnitFilterTable filters;
  // Why the filter table could not be loaded at the open, if it could not:
  // every filtered query fails with it.
  std::optional<RagError> filters_failure;
  std::unique_ptr<TrackedBackend> backend;
  // The content_sha each vector was embedded from, for the vectors whose
  // text is known, and the vector row each is (vector_content.hpp).
  VectorContent vector_content;
  // What made the vectors of vector_content (the record's, then the start's
  // check's); none when unknown.
  std::optional<VectorsMake> vectors_make;
  // unified.tvim as it was when the vectors were loaded from it: vectors
  // unchanged since are not saved over that same file again.
  std::optional<FileIdentity> loaded_file;
  // The vectors unified.tvim and the registry's vector rows held when the
  // index was opened.
  std::size_t vectors_at_open = 0;

  // The unit's vector and the record of its text go.
  void remove(std::uint64_t id) {
    (void)backend->remove(id);
    vector_content.erase(id);
  }
  // An empty backend of dimension 384 and bit width 4 in place of the one
  // held, with an empty filter table and no record of texts.
  void start_empty();
};

// The registry connection, and what the open read of its rows for the
// start-up's re-index (until drop_rows_at_open).
struct RegistryConn {
  Db db;  // closed once close_index_files has run
  std::optional<RowsAtOpen> rows_at_open;
};

// How far this process has read the registry's vector rows
// (vector_rows.hpp): the registry connection's data_version when they were
// last read (-1: never; another process's commit moves it), and false for a
// registry opened read only that has no such table (an earlier version's).
struct RowsFollowed {
  std::int64_t version = -1;
  bool table = true;
};

class IndexState {
 public:
  // `readers_name` is what the read pool opens (registry_file, or a URI of
  // it for a folder that cannot be written); `read_only` why nothing can be
  // written under `root`, for a folder the process cannot write in.
  IndexState(std::filesystem::path root, std::filesystem::path registry_file, std::filesystem::path readers_name,
             sqlite::OpenOptions readers, std::optional<std::string> read_only);
  IndexState(const IndexState&) = delete;
  IndexState& operator=(const IndexState&) = delete;

  // Fixed from the open on; safe from any thread.
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::filesystem::path& registry_path() const { return registry_path_; }
  // Why the index is read as it is (every write then fails with
  // read_only_error), or none.
  [[nodiscard]] const std::optional<std::string>& read_only() const { return read_only_; }
  // The error of every write to an index opened read only
  // (RagErrc::read_only), or none.
  [[nodiscard]] std::optional<RagError> read_only_error() const;
  [[nodiscard]] std::size_t dim() const { return retrieval::kDenseDim; }
  [[nodiscard]] std::uint8_t bit_width() const { return retrieval::kDenseBitWidth; }
  [[nodiscard]] LexicalIndex& lexical() const { return *lexical_; }
  [[nodiscard]] sqlite::ReadPool& readers() { return readers_; }
  [[nodiscard]] common::BlockingPool& searches() { return searches_; }

  // The sections: each runs `body` with its store under its lock, and
  // answers what `body` answers. Nothing the body is handed may outlive it.
  template <class Body>
  decltype(auto) with_full_text_queue(Body&& body) VELMORA_EXCLUDES(writer_mu_) {
    common::MutexLock lock(writer_mu_);
    return body(queue_);
  }
  template <class Body>
  decltype(auto) read_dense(Body&& body) const VELMORA_EXCLUDES(backend_mu_) {
    common::ReaderLock lock(backend_mu_);
    return body(std::as_const(dense_));
  }
  template <class Body>
  decltype(auto) write_dense(Body&& body) VELMORA_EXCLUDES(backend_mu_) {
    common::WriterLock lock(backend_mu_);
    return body(dense_);
  }
  template <class Body>
  decltype(auto) with_registry(Body&& body) VELMORA_EXCLUDES(registry_mu_) {
    common::MutexLock lock(registry_mu_);
    return body(registry_);
  }
  // One reader of the vector rows at a time.
  template <class Body>
  decltype(auto) following_rows(Body&& body) VELMORA_EXCLUDES(follow_mu_) {
    common::MutexLock lock(follow_mu_);
    return body(followed_);
  }

  // Every vector row up to this seq is in the backend, or a newer vector of
  // its unit is. Saved with unified.tvim; a start reads the rows after it.
  [[nodiscard]] std::int64_t rows_held() const VELMORA_EXCLUDES(held_mu_);
  void set_rows_held(std::int64_t seq) VELMORA_EXCLUDES(held_mu_);
  // Moves it on to `seq` when it stands before.
  void rows_read_up_to(std::int64_t seq) VELMORA_EXCLUDES(held_mu_);
  // After this process committed the vector rows `first` to `last` (one
  // transaction's, contiguous): moves on to `last` when it stood right
  // before them, so rows of this process's own writes are not read again.
  void own_rows_committed(std::int64_t first, std::int64_t last) VELMORA_EXCLUDES(held_mu_);

  // Once, at the open, before the handle is shared.
  void set_lexical(std::unique_ptr<LexicalIndex> lexical) { lexical_ = std::move(lexical); }

 private:
  const std::filesystem::path root_;
  const std::filesystem::path registry_path_;
  const std::optional<std::string> read_only_;
  std::unique_ptr<LexicalIndex> lexical_;
  sqlite::ReadPool readers_;
  common::BlockingPool searches_{kSearchThreads};

  mutable common::Mutex follow_mu_ VELMORA_ACQUIRED_BEFORE(writer_mu_);
  common::Mutex writer_mu_ VELMORA_ACQUIRED_BEFORE(backend_mu_);
  mutable common::SharedMutex backend_mu_ VELMORA_ACQUIRED_BEFORE(registry_mu_);
  common::Mutex registry_mu_ VELMORA_ACQUIRED_BEFORE(held_mu_);
  mutable common::Mutex held_mu_;

  RowsFollowed followed_ VELMORA_GUARDED_BY(follow_mu_);
  FullTextQueue queue_ VELMORA_GUARDED_BY(writer_mu_);
  DenseStores dense_ VELMORA_GUARDED_BY(backend_mu_);
  RegistryConn registry_ VELMORA_GUARDED_BY(registry_mu_);
  std::int64_t held_ VELMORA_GUARDED_BY(held_mu_) = 0;
};

// The stores behind `index`, for this component's own code (tests reach the
// index through its operations and internal/index_probe.hpp).
[[nodiscard]] IndexState& state_of(const UnifiedIndex& index);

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

}  // namespace velmora::rag::internal
