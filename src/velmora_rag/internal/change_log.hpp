#pragma once
// Change logs beside the registry's `units` table and the full-text table.
// Inside the transaction of every change, each writer adds one entry per
// unit it wrote or removed: a rising sequence number and the unit's row key.
// Triggers keep the registry's log; the full-text writer keeps its own. An
// in-memory copy of either table (the filter table, the lexical copy) that
// holds the state up to entry N catches up by reading again only the units
// logged after N, whichever handle or process wrote them. The logs keep
// their newest kChangeLogKeep entries; a copy further behind is read whole.
//
//   units_changes(seq INTEGER PRIMARY KEY, id INTEGER NOT NULL)          registry.sqlite
//   lexical_changes(seq INTEGER PRIMARY KEY, unit_rowid INTEGER NOT NULL) lexical.fts5
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "velmora_rag/internal/sqlite.hpp"

namespace velmora::rag::internal {

inline constexpr std::int64_t kChangeLogKeep = 65536;

struct ChangeLog {
  std::string_view table;
  std::string_view key;  // the column holding the unit's row key
};
inline constexpr ChangeLog kRegistryLog{"units_changes", "id"};
inline constexpr ChangeLog kLexicalLog{"lexical_changes", "unit_rowid"};

// The registry's log table and the triggers on `units` that fill it (every
// statement IF NOT EXISTS).
[[nodiscard]] const char* registry_change_log_sql();
// The full-text file's log table.
[[nodiscard]] const char* lexical_change_log_sql();
// "INSERT INTO lexical_changes(unit_rowid) VALUES (?1)".
[[nodiscard]] const char* lexical_log_insert_sql();

// Drops the entries older than the newest kChangeLogKeep. Meant for the
// writer's own transaction, so a copy never sees a cut it did not cause.
[[nodiscard]] std::expected<void, RagError> prune_change_log(sqlite3* db, const ChangeLog& log);

// What a copy holding entries up to `after` must read again, as seen by one
// read transaction: the newest entry, and either the row keys logged after
// `after` up to `last` (each once; at most `limit` entries, so the copy
// catches up in short transactions) or `whole` when the copy is read whole:
// it holds nothing yet, the log no longer reaches back to `after`, or it was
// begun again below it. `more` when entries past `last` remain.
struct LogWindow {
  std::int64_t newest = 0;
  std::int64_t last = 0;
  bool whole = false;
  bool more = false;
  std::vector<std::int64_t> keys;
};
[[nodiscard]] std::expected<LogWindow, RagError> read_log_window(sqlite3* db, const ChangeLog& log,
                                                                 std::optional<std::int64_t> after,
                                                                 std::size_t limit);

// How much of a log or table a copy reads in one read transaction while it
// catches up: another daemon's checkpoint waits for a snapshot at most that
// long, and its log can start over between them.
inline constexpr std::size_t kCatchUpRows = 1024;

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

}  // namespace velmora::rag::internal
