#pragma once
// The unified index's database: how its connections to registry.sqlite open
// (on velmora::sqlite), and how a failure of SQLite or a damaged index file
// becomes a RagError, whose message is SQLite's own text (a damaged file
// named, with what to do).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velmora_rag/error.hpp"
#include "velmora_sqlite/connection.hpp"
#include "velmora_sqlite/error.hpp"
#include "velmora_sqlite/statement.hpp"

// Returns the error of an expected-returning expression from the enclosing
// function, whose error type must accept it.
#define RAG_TRY(expr)                                                          \
  do {                                                                         \
    if (auto rag_try_r_ = (expr); !rag_try_r_)                                 \
      return std::unexpected(std::move(rag_try_r_.error()));                   \
  } while (0)

// The same for an expression of velmora::sqlite, its error as rag_error.
#define RAG_SQL(expr)                                                                  \
  do {                                                                                 \
    if (auto rag_sql_r_ = (expr); !rag_sql_r_)                                         \
      return std::unexpected(::velmora::rag::internal::rag_error(rag_sql_r_.error())); \
  } while (0)

namespace velmora::rag::internal {

using Db = sqlite::Connection;
using Stmt = sqlite::Statement;

inline constexpr const char* kRagLogTarget = "velmora_rag";
// What to do about a damaged index file or folder (`file`): a .sqlite file
// goes with its -wal and -shm files, the full-text folder whole.
[[nodiscard]] std::string damaged_index_step(std::string_view file);

// The failure of any statement on a connection that close_index_files has
// closed.
inline constexpr const char* kIndexClosed = "unified index closed";

// How rag_error words a file SQLite finds damaged (SQLITE_CORRUPT,
// SQLITE_NOTADB): named with damaged_index_step, logged once as an ERROR and
// remembered for damaged_index_file (every file of the connection, when
// another is attached: SQLite does not say which); or, for the index's open,
// whose error names the file and what to do already, in SQLite's own words.
enum class DamageReport { remembered, plain };

// `e` as this component says it: kIndexClosed for a closed connection or
// pool (RagErrc::closed); "<SQLite text>: <path>" for a file that does not
// open; a damaged file as `damage` says (RagErrc::damaged); a file that
// cannot be written named (read-only: RagErrc::read_only); SQLite's text
// otherwise.
[[nodiscard]] RagError rag_error(const sqlite::Error& e, DamageReport damage = DamageReport::remembered);

template <class T>
[[nodiscard]] std::expected<T, RagError> rag_result(std::expected<T, sqlite::Error>&& r,
                                                    DamageReport damage = DamageReport::remembered) {
  if (!r) return std::unexpected(rag_error(r.error(), damage));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The error of index files found damaged (by SQLite or the full-text
// library): the message, the files, damaged_index_step, RagErrc::damaged.
// The files are remembered for damaged_index_file and logged once as an
// ERROR.
[[nodiscard]] RagError damaged_file_error(const std::vector<std::string>& files, std::string message);

// A file of `dir` found damaged in this process, if any.
[[nodiscard]] std::optional<std::string> damaged_index_file(const std::filesystem::path& dir);

// How every connection to registry.sqlite opens: read-write, created when
// missing, waiting up to 5000 ms for a lock at short steps, with
// kJournalSizeLimit and the commit upkeep of velmora_sqlite/wal_upkeep.hpp.
[[nodiscard]] sqlite::OpenOptions registry_options();
// `path` opened with registry_options().
[[nodiscard]] std::expected<Db, RagError> open_db(const std::filesystem::path& path);

// Runs `sql` on `db`; prepares `sql` on `db`. kIndexClosed on a closed one.
[[nodiscard]] std::expected<void, RagError> exec(Db& db, const char* sql);
[[nodiscard]] std::expected<Stmt, RagError> prepare(Db& db, std::string_view sql);

// Column `i` as text when it is TEXT and valid UTF-8.
[[nodiscard]] std::optional<std::string> text_column(const Stmt& st, int i);

}  // namespace velmora::rag::internal
