#pragma once
// The full-text half of the unified index: a Xapian database in the
// directory `rag/lexical.xapian`. One document per unit:
//   terms    the text's terms (words.hpp) with their counts, and the exact
//            values "Q" + the unit id in 16 hexadecimal digits (the
//            document's address: Xapian's own document numbers are 32-bit
//            and its own), "C" + corpus, "P" + project ("" when the unit
//            has none), "K" + kind; a value that would pass the term limit
//            is given as "X" + that letter + the BLAKE3 of the value in hex
//   value 0  the unit id, 8 bytes big-endian with the top bit flipped, so
//            the bytes sort as the id's stored (signed) form does
//   value 1  the BLAKE3 digest of the text (32 bytes)
//   value 2  corpus, NUL, project, NUL, kind
// Metadata "velmora.layout" names this layout; an index of another layout
// is refused at open.
//
// Ranking: BM25 with k1 1.2 and b 0.75 as SQLite's FTS5 computes it (IDF
// ln((N - n + 0.5) / (n + 0.5)), at least 1e-6, summed over the query's
// words, a repeated word counting again), ties by document number.
// Xapian prunes with the bounds of each term's weight, so a top k over
// common words does not score every match.
//
// Readers reopen at every use, so a search sees the last commit of any
// process; a search that finds its revision overwritten by a later commit
// reopens and runs again. Writes take the database's writer lock for one
// batch of changes at a time and wait a bounded time for another process's
// writer (one stopped with Ctrl-Z holds it as long as it stays stopped); a
// killed writer's lock is freed by the system.
//
// Thread-safety: every member may be called from any number of threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_common/blake3.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unit.hpp"

namespace Xapian {
class Database;
}

namespace velmora::rag::internal {

inline constexpr const char* kLexicalDirName = "lexical.xapian";

// How long a write waits for another process's writer lock, as SQLite's
// busy wait does for the registry, and how often it looks again.
inline constexpr std::chrono::milliseconds kWriterWait{5000};
inline constexpr std::chrono::microseconds kWriterStep{250};

// How a write waits for the writer lock. `stop` ends the wait at once
// (kWriterWaitStopped, RagErrc::stopped). Past kWriterWait a call gives up
// (writer_busy_error); the start-up's writes, which nobody waits for, say so
// at WARN and wait on.
struct WriterWait {
  std::stop_token stop;
  bool keep_waiting = false;
};
inline constexpr const char* kWriterWaitStopped = "stopped while waiting for the full-text index's writer lock";
// The failure of a long read given up on a stop.
inline constexpr const char* kReadStopped = "stopped while reading the index";

// The failure of a write that did not get the writer lock of the index in
// `dir` within kWriterWait: RagErrc::busy.
[[nodiscard]] RagError writer_busy_error(const std::filesystem::path& dir);

// What a unit's stored document says of it.
struct StoredDocument {
  common::Blake3Digest text{};
  std::string fields;  // value 2
};

// Value 2 of a document with these filter values.
[[nodiscard]] std::string lexical_fields(Corpus corpus, const std::optional<std::string>& project,
                                         std::string_view kind);

class LexicalIndex {
 public:
  class Probe;
  // Opens the database in `dir`, creating it when there is none;
  // kLexicalSchemaMismatch when it holds documents of another layout.
  // `probe` (tests' only) is told of every write and search.
  [[nodiscard]] static std::expected<std::unique_ptr<LexicalIndex>, RagError> open(const std::filesystem::path& dir,
                                                                                   Probe* probe = nullptr);
  ~LexicalIndex();
  LexicalIndex(const LexicalIndex&) = delete;
  LexicalIndex& operator=(const LexicalIndex&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // One change: the unit's document written from `draft` (replacing any),
  // or with a null draft, the unit's document removed.
  struct Change {
    std::uint64_t id = 0;
    const UnitDraft* draft = nullptr;
  };
  // The database's writer lock, held while the Writer lives: what a batch
  // part writes to both files happens under it, its rows first.
  class Writer {
   public:
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) = delete;
    ~Writer();
    // Applies `changes` in order in one transaction and commits them. On a
    // failure nothing of them is committed.
    [[nodiscard]] std::expected<void, RagError> apply(std::span<const Change> changes);

   private:
    friend class LexicalIndex;
    struct Db;
    Writer(LexicalIndex& index, std::unique_ptr<Db> db);
    LexicalIndex* index_;
    std::unique_ptr<Db> db_;
  };
  // Takes the writer lock as `wait` says. kIndexClosed once closed.
  [[nodiscard]] std::expected<Writer, RagError> writer(const WriterWait& wait);
  // writer(), then apply(), then the lock is given back; nothing is taken
  // for no changes.
  [[nodiscard]] std::expected<void, RagError> write(std::span<const Change> changes, const WriterWait& wait);

  struct Filter {
    std::optional<std::string> corpus, project, kind;
  };
  struct Found {
    std::uint32_t docid = 0;  // the document's number in the database searched
    std::uint64_t id = 0;
    double score = 0;  // its BM25 score
  };
  // The top k documents matching any of `terms` and every present filter
  // value, best first, and the database's UUID.
  struct Search {
    std::vector<Found> found;
    std::string database;
  };
  [[nodiscard]] std::expected<Search, RagError> search(std::span<const std::string> terms, const Filter& filter,
                                                       std::size_t k);

  // The stored document of each id (none when there is no document), a few
  // hundred ids at a revision.
  [[nodiscard]] std::expected<std::vector<std::optional<StoredDocument>>, RagError> stored(
      std::span<const std::uint64_t> ids);

  // The unit id and text digest of every document of `project`, by id,
  // read in pages of the project's postings, each at one revision, so the
  // read ends however often others commit. A stop ends it within a page
  // (kReadStopped).
  struct ProjectDocument {
    std::uint64_t id = 0;
    common::Blake3Digest text{};
  };
  [[nodiscard]] std::expected<std::vector<ProjectDocument>, RagError> documents_of_project(const std::string& project,
                                                                                           std::stop_token stop = {});
  // The projects the documents name (their "P" terms), "" left out.
  [[nodiscard]] std::expected<std::vector<std::string>, RagError> projects();

  // The ids of every document of `corpus`, or of every document, read in
  // pages as documents_of_project reads.
  [[nodiscard]] std::expected<std::vector<std::uint64_t>, RagError> ids(std::optional<Corpus> corpus = std::nullopt);

  // The number of documents, and one metadata entry ("" when unset).
  [[nodiscard]] std::expected<std::size_t, RagError> document_count();
  [[nodiscard]] std::expected<std::string, RagError> metadata(const std::string& key);
  // Sets one metadata entry in a commit of its own.
  [[nodiscard]] std::expected<void, RagError> set_metadata(const std::string& key, const std::string& value,
                                                           const WriterWait& wait);

  // Closes the readers (those in use as they come back, waiting up to
  // `wait` for them); every later call fails with kIndexClosed.
  void close(std::chrono::milliseconds wait);

 private:
  LexicalIndex(std::filesystem::path path, Probe* probe);

  struct DbDelete {
    void operator()(Xapian::Database* db) const;
  };
  using DbPtr = std::unique_ptr<Xapian::Database, DbDelete>;
  class Lease;
  [[nodiscard]] std::expected<Lease, RagError> reader();
  // Runs `body` on a reader at its latest revision, again after reopening
  // when a commit overwrote the revision it read.
  template <class Body>
  [[nodiscard]] auto with_reader(Body body) -> decltype(body(std::declval<Xapian::Database&>()));
  void returned(DbPtr db);

  std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<DbPtr> idle_;
  std::size_t lent_ = 0;
  bool closed_ = false;
  Probe* const probe_;
};

// What a test puts between the index and the library, given at the open:
// asked before each write's commit with its changes (a failure ends the
// write as one of the library's own would), and told at each search's start
// (it may throw). The daemon opens with none.
class LexicalIndex::Probe {
 public:
  virtual ~Probe() = default;
  [[nodiscard]] virtual std::expected<void, RagError> before_commit(std::span<const Change> changes) = 0;
  virtual void before_search() = 0;
};

}  // namespace velmora::rag::internal
