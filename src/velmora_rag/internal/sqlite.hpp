#pragma once
// Thin RAII over the SQLite C API for the registry and the full-text file.
// Failures come back as RagError whose message is SQLite's own text.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_rag/error.hpp"

// Returns the error of an expected-returning expression from the enclosing
// function, whose error type must accept it.
#define RAG_TRY(expr)                                                          \
  do {                                                                         \
    if (auto rag_try_r_ = (expr); !rag_try_r_)                                 \
      return std::unexpected(std::move(rag_try_r_.error()));                   \
  } while (0)

namespace velmora::rag::internal {

struct DbClose {
  void operator()(sqlite3* db) const;
};
using Db = std::unique_ptr<sqlite3, DbClose>;

// SQLite's message for the failure `rc` on `db` (its generic text when the
// connection holds none). A file SQLite finds damaged (SQLITE_CORRUPT,
// SQLITE_NOTADB) is named, with kDamagedIndexStep, logged once as an ERROR,
// and remembered for damaged_index_file.
[[nodiscard]] RagError sqlite_error(sqlite3* db, int rc);

inline constexpr const char* kRagLogTarget = "velmora_rag";
inline constexpr const char* kDamagedIndexStep =
    "the index file is damaged; stop every daemon on this root and delete that file with its -wal and -shm "
    "files (or the whole rag folder): the next start indexes everything again (README: \"Recovering from a "
    "damaged index\")";

// While one lives on a thread, its failures are SQLite's plain ones: the
// index's open reports a file that does not open in its own words.
class OpeningIndex {
 public:
  OpeningIndex();
  ~OpeningIndex();
  OpeningIndex(const OpeningIndex&) = delete;
  OpeningIndex& operator=(const OpeningIndex&) = delete;

 private:
  bool was_;
};

// Whether an OpeningIndex lives on this thread.
[[nodiscard]] bool opening_index();

// The error of index files found damaged (by SQLite or the full-text
// library): the message, the files, kDamagedIndexStep. The files are
// remembered for damaged_index_file and logged once as an ERROR.
[[nodiscard]] RagError damaged_file_error(const std::vector<std::string>& files, std::string message);

// A file of `dir` found damaged in this process, if any.
[[nodiscard]] std::optional<std::string> damaged_index_file(const std::filesystem::path& dir);

// Opens `path` read-write, creating it when missing, without SQLite's own
// connection mutex (callers serialise), waiting up to 5000 ms for a lock at
// short steps (sqlite_busy.hpp), with kJournalSizeLimit and the commit upkeep
// of wal_upkeep.hpp. An open failure reads "<SQLite text>: <path>".
[[nodiscard]] std::expected<Db, RagError> open_db(const std::filesystem::path& path);

// The failure of any statement on a connection that close_index_files has
// closed (a null connection).
inline constexpr const char* kIndexClosed = "unified index closed";

// Runs `sql`; kIndexClosed on a null `db`.
[[nodiscard]] std::expected<void, RagError> exec(sqlite3* db, const char* sql);

class Stmt {
 public:
  // kIndexClosed on a null `db`.
  [[nodiscard]] static std::expected<Stmt, RagError> prepare(sqlite3* db, std::string_view sql);

  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(db_, o.db_);
    std::swap(st_, o.st_);
    return *this;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st_); }

  // Binds by copying the bytes (SQLITE_TRANSIENT).
  [[nodiscard]] std::expected<void, RagError> bind_text(int i, std::string_view text);
  [[nodiscard]] std::expected<void, RagError> bind_int64(int i, std::int64_t v);
  [[nodiscard]] std::expected<void, RagError> bind_null(int i);
  [[nodiscard]] std::expected<void, RagError> bind_optional_text(int i, const std::optional<std::string>& text);

  // true: a row is ready; false: done.
  [[nodiscard]] std::expected<bool, RagError> step();
  // Runs to completion, ignoring rows.
  [[nodiscard]] std::expected<void, RagError> run();
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  [[nodiscard]] int column_type(int i) const { return sqlite3_column_type(st_, i); }
  [[nodiscard]] std::int64_t column_int64(int i) const { return sqlite3_column_int64(st_, i); }
  // The column as text when it is TEXT and valid UTF-8.
  [[nodiscard]] std::optional<std::string> column_text(int i) const;
  // Whether the column holds exactly this TEXT, or this INTEGER.
  [[nodiscard]] bool text_is(int i, std::string_view want) const;
  [[nodiscard]] bool integer_is(int i, std::int64_t want) const {
    return column_type(i) == SQLITE_INTEGER && column_int64(i) == want;
  }

  [[nodiscard]] sqlite3_stmt* raw() const { return st_; }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// A read transaction on `db`: statements in it see one commit. Ends it on
// destruction.
class ReadTransaction {
 public:
  [[nodiscard]] static std::expected<ReadTransaction, RagError> begin(sqlite3* db);
  ReadTransaction(ReadTransaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ~ReadTransaction();

 private:
  explicit ReadTransaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Every row of `st` read a part at a time, each part a statement (and a
// snapshot) of its own: ?1 is the first key of the part and ?2 its size,
// and the statement gives its rows by ascending key, the key in column 0.
// `on_row(st)` is called for each row; `on_part()`, after each part, may end
// the reading by answering false. Stops at a part that comes back short.
template <class OnRow, class OnPart>
[[nodiscard]] std::expected<void, RagError> each_part(Stmt& st, std::size_t part, OnRow on_row, OnPart on_part) {
  for (std::int64_t next = INT64_MIN;;) {
    st.reset();
    RAG_TRY(st.bind_int64(1, next));
    RAG_TRY(st.bind_int64(2, static_cast<std::int64_t>(part)));
    std::size_t n = 0;
    std::int64_t last = next;
    for (;;) {
      auto row = st.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      ++n;
      last = st.column_int64(0);
      on_row(st);
    }
    st.reset();
    std::expected<bool, RagError> go_on = on_part();
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on || n < part || last == INT64_MAX) return {};
    next = last + 1;
  }
}

// The indexes in [0, count) whose stored row is absent or differs: `select`
// reads one row by ?1 = key_of(i), and same(stmt, i) compares it. A failed
// read fails the whole comparison, so busy never reads as changed or absent.
// Outside a transaction of `db`, the reads go in read transactions of
// kDiffRowsPerRead rows each: each row is compared on its own, and another
// daemon's checkpoint never waits behind a snapshot held for the whole list.
inline constexpr std::size_t kDiffRowsPerRead = 1024;
template <class KeyOf, class Same>
[[nodiscard]] std::expected<std::vector<std::size_t>, RagError> rows_that_differ(sqlite3* db, std::string_view select,
                                                                                 std::size_t count, KeyOf key_of,
                                                                                 Same same) {
  std::vector<std::size_t> changed;
  const bool own_transactions = sqlite3_get_autocommit(db) != 0;
  // Before the statement, so the statement is finalised before the end.
  struct EndRead {
    sqlite3* db;
    bool open = false;
    void end() {
      if (open && sqlite3_get_autocommit(db) == 0) (void)exec(db, "COMMIT");
      open = false;
    }
    ~EndRead() { end(); }
  } read{db};
  auto st = Stmt::prepare(db, select);
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::size_t i = 0; i < count; ++i) {
    if (own_transactions && i % kDiffRowsPerRead == 0) {
      st->reset();
      read.end();
      RAG_TRY(exec(db, "BEGIN"));
      read.open = true;
    }
    st->reset();
    RAG_TRY(st->bind_int64(1, key_of(i)));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || !same(*st, i)) changed.push_back(i);
  }
  st->reset();
  return changed;
}

}  // namespace velmora::rag::internal
