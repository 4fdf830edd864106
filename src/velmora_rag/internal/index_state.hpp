#pragma once
// What a UnifiedIndex holds. Only this component's code reaches in here.
//
// Locks: `writer_mu` guards the full-text writer slot, `backend_mu` the dense
// backend (exclusive for add/remove, shared for search and save),
// `registry_mu` the registry connection, `follow_mu` and `filters_follow_mu`
// the two in-memory copies' catching up. Where two are held together the
// order is backend, then registry or filters_follow_mu; the read pools need
// no index lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora_rag/internal/lexical_memory.hpp"
#include "velmora_rag/internal/sqlite.hpp"
#include "velmora_rag/internal/unit_filter.hpp"
#include "velmora_rag/internal/vector_content.hpp"
#include "velmora_rag/unit.hpp"
#include "velmora_retrieval/dense_backend.hpp"

namespace velmora::rag::internal {

// A connection to the full-text file holding the write transaction that
// queued changes live in until the next commit, and the statements that log
// each queued change for the other handles on the file.
struct LexicalWriter {
  Db db;
  Stmt del;
  Stmt ins;
  Stmt log;
};

// Read connections to one file, handed out one per use so concurrent
// queries do not queue on one connection. In WAL mode each sees the last
// commit when its statement (or read transaction) starts, and never waits
// for a writer.
class ReadPool {
 public:
  // `attach`, when given, is attached to each connection as schema
  // "registry" (the full-text file's readers filter on the registry's rows).
  explicit ReadPool(std::filesystem::path path, std::optional<std::filesystem::path> attach = std::nullopt)
      : path_(std::move(path)), attach_(std::move(attach)) {}

  class Lease {
   public:
    Lease(ReadPool* owner, Db db) : owner_(owner), db_(std::move(db)) {}
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), db_(std::move(o.db_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    [[nodiscard]] sqlite3* get() const { return db_.get(); }

   private:
    ReadPool* owner_;
    Db db_;
  };

  // kIndexClosed once the pool is closed.
  [[nodiscard]] std::expected<Lease, RagError> acquire();
  // Hands a connection opened elsewhere to the pool (closed at once when
  // the pool is).
  void give(Db db);
  // Closes the idle connections and every lent one as it comes back, and
  // lends no more; interrupts what the lent ones are running, so their
  // reads fail and give them back, and waits up to `wait` for them.
  void close(std::chrono::milliseconds wait);
  // Set once close has begun: a long read checks it between its
  // transactions and gives its connection back.
  [[nodiscard]] bool closing() const { return closing_.load(std::memory_order_relaxed); }
  // Attaches the pool's `attach` file to `db` (a connection made elsewhere).
  [[nodiscard]] std::expected<void, RagError> attach(sqlite3* db) const;

 private:
  // A lent connection is back (or, null, its open failed).
  void returned(Db db);

  static constexpr std::size_t kMaxIdle = 16;
  std::filesystem::path path_;
  std::optional<std::filesystem::path> attach_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<Db> idle_;
  std::size_t lent_ = 0;
  std::vector<sqlite3*> lent_dbs_;  // the lent connections opened (lent_ also counts opens under way)
  bool closed_ = false;
};

struct IndexState {
  IndexState(std::filesystem::path root_dir, std::filesystem::path lexical, std::filesystem::path registry_file)
      : root(std::move(root_dir)),
        lexical_path(lexical),
        registry_path(registry_file),
        readers(std::move(lexical), registry_file),
        registry_readers(std::move(registry_file)) {}

  std::filesystem::path root;
  std::filesystem::path lexical_path;
  std::filesystem::path registry_path;

  std::mutex writer_mu;
  std::optional<LexicalWriter> writer;
  // Set by close_index_files: no writer is opened again.
  bool writer_closed = false;

  // The committed documents, searched instead of FTS5 where it gives the
  // same list (see lexical_memory.hpp). It follows the file through the
  // change log every writer keeps beside the table (change_log.hpp), so a
  // commit of any handle, in this process or another, costs a search only
  // the documents it changed. Under follow_mu (never the writer's mutex):
  // whether the copy holds a commit at all, and the last log entry it holds.
  // A copy far behind is read anew a part at a time (lexical_load), over as
  // many searches as that takes; until it is in place and caught up the
  // searches ask the file itself.
  std::mutex follow_mu;
  bool lexical_loaded = false;
  std::int64_t lexical_seq = 0;
  std::optional<LexicalMemory::Load> lexical_load;
  LexicalMemory lexical;

  // Follows the registry's rows (through the registry's change log, under
  // filters_follow_mu) and the backend's ids (unit_filter.hpp); declared
  // before the backend, which reports to it.
  std::mutex filters_follow_mu;
  std::optional<UnitFilterTable::Load> filters_load;  // under filters_follow_mu, as lexical_load
  UnitFilterTable filters;

  std::shared_mutex backend_mu;
  std::unique_ptr<retrieval::DenseBackend> backend;
  // Under backend_mu: the content_sha each vector was embedded from, for
  // the vectors whose text is known (vector_content.hpp).
  VectorContent vector_content;

  std::mutex registry_mu;
  Db registry;  // null once close_index_files has run

  ReadPool readers;
  ReadPool registry_readers;

  std::size_t vectors_at_open = 0;  // what unified.tvim held when the index was opened
  std::size_t dim = retrieval::kDenseDim;
  std::uint8_t bit_width = retrieval::kDenseBitWidth;

  // A query that leaves a copy behind hands the rest of the catching up to
  // this thread, which goes on in the same short transactions, and then
  // keeps both copies following their files while queries keep coming (so
  // a query after a pause finds them current, not the other daemon's writes
  // of the pause to read), until kFollowAfterQuery has passed since the
  // last query, the index closes or the handle goes. Last, so it is joined
  // before anything it reads is destroyed.
  std::mutex catch_up_mu;
  bool catch_up_running = false;
  std::atomic<std::int64_t> last_query_ns{0};  // steady clock
  std::jthread catch_up;
};

inline constexpr std::chrono::seconds kFollowAfterQuery{10};
inline constexpr std::chrono::milliseconds kFollowStep{20};

// Starts the thread that catches the copies up and keeps them following
// (above) unless it runs already. Every query that uses a copy calls it.
void catch_up_in_background(IndexState& s);

// Units written in one transaction of the registry or the full-text file at
// most: a batch write holds either file's write lock for tens of
// milliseconds at a time, whatever the batch's size. Between its
// transactions it pauses (wal_upkeep.hpp), and a writer of another daemon,
// retrying every quarter of a millisecond, takes the lock in that pause: it waits about
// one of the batch's transactions, not the batch.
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
// document is absent or differs in any column from what lexical_upsert_unit
// would write, skipping the others; in transactions of at most
// kUnitsPerTransaction changes and about kTransactionTime,
// each committed (changes queued earlier by this handle go with the first).
// Returns the number of documents written. On a failure the transaction
// under way is rolled back, so no later commit publishes documents whose
// rows were never written; the ones committed before it stay. Takes the
// full-text writer mutex.
[[nodiscard]] std::expected<std::size_t, RagError> write_changed_documents(IndexState& s,
                                                                           std::span<const std::uint64_t> gone,
                                                                           std::span<const LexicalDoc> docs);

// How long one query works at bringing an in-memory copy up to its file
// before it asks the file itself instead.
inline constexpr std::chrono::milliseconds kCatchUpTime{50};

// Brings the in-memory full-text copy up to the file's last commit, in read
// transactions of at most kCatchUpRows entries or rows each, until
// `deadline`. True when the copy is then current. Takes follow_mu.
[[nodiscard]] std::expected<bool, RagError> follow_lexical(IndexState& s,
                                                          std::chrono::steady_clock::time_point deadline);

// The same for the filter table, following the registry's log; the caller
// holds the backend lock (shared or exclusive), so the backend's ids read
// for a new table miss no add or removal. Takes filters_follow_mu.
[[nodiscard]] std::expected<bool, RagError> follow_filters(IndexState& s, const TrackedBackend& backend,
                                                          std::chrono::steady_clock::time_point deadline);

// The lexical list from the in-memory copy, brought up to the file's last
// commit first. Absent when the copy cannot answer the words (see
// LexicalMemory::search) or is not current by `deadline`. Takes follow_mu,
// then the copy shared.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint64_t>>, RagError> search_lexical_memory(
    IndexState& s, std::span<const std::string_view> words, const LexicalMemory::Filter& filter, std::size_t k,
    const LexicalMemory::HasRow* has_row = nullptr,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace velmora::rag::internal
