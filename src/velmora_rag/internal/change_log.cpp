/*
 * Builds the SQL that fills the change logs, trims them, and works out which row keys a copy must
 * read again. A copy passes the last sequence number it holds to read_log_window, reads the
 * returned keys, and continues from the window's last entry while more remain. The window comes
 * from several SELECTs, so the caller needs a ReadTransaction around them for all to see one
 * commit.
 */
#include "velmora_rag/internal/change_log.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace velmora::rag::internal {

const char* registry_change_log_sql() {
  // REPLACE deletes the old row without firing the delete trigger, but the
  // insert names the same id.
  return "CREATE TABLE IF NOT EXISTS units_changes (seq INTEGER PRIMARY KEY, id INTEGER NOT NULL);\n"
         "CREATE TRIGGER IF NOT EXISTS units_changes_insert AFTER INSERT ON units BEGIN\n"
         "  INSERT INTO units_changes(id) VALUES (new.id);\n"
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS units_changes_update AFTER UPDATE ON units BEGIN\n"
         "  INSERT INTO units_changes(id) VALUES (old.id);\n"
         "  INSERT INTO units_changes(id) VALUES (new.id);\n"
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS units_changes_delete AFTER DELETE ON units BEGIN\n"
         "  INSERT INTO units_changes(id) VALUES (old.id);\n"
         "END;\n";
}

const char* lexical_change_log_sql() {
  return "CREATE TABLE IF NOT EXISTS lexical_changes (seq INTEGER PRIMARY KEY, unit_rowid INTEGER NOT NULL)";
}

const char* lexical_log_insert_sql() { return "INSERT INTO lexical_changes(unit_rowid) VALUES (?1)"; }

// With a newest entry of 70000, entries up to 4464 go and 65536 stay. On an empty log max(seq) is
// NULL, the comparison matches nothing, and no row is deleted.
std::expected<void, RagError> prune_change_log(sqlite3* db, const ChangeLog& log) {
  // The newest entry always stays, so sequence numbers keep rising.
  const std::string sql = "DELETE FROM " + std::string(log.table) + " WHERE seq <= (SELECT max(seq) FROM " +
                          std::string(log.table) + ") - " + std::to_string(kChangeLogKeep);
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->run();
}

namespace {

std::expected<std::int64_t, RagError> scalar(sqlite3* db, const std::string& sql) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // max() and min() over an empty table still give one row, holding NULL, so an empty log reads as
  // 0.
  return *row && st->column_type(0) == SQLITE_INTEGER ? st->column_int64(0) : 0;
}

}  // namespace

std::expected<LogWindow, RagError> read_log_window(sqlite3* db, const ChangeLog& log,
                                                   std::optional<std::int64_t> after, std::size_t limit) {
  const std::string table(log.table);
  LogWindow w;
  auto newest = scalar(db, "SELECT max(seq) FROM " + table);
  if (!newest) return std::unexpected(std::move(newest.error()));
  w.newest = *newest;
  w.last = w.newest;
  if (!after || w.newest < *after) {
    w.whole = true;
    return w;
  }
  if (w.newest == *after) return w;
  auto oldest = scalar(db, "SELECT min(seq) FROM " + table);
  if (!oldest) return std::unexpected(std::move(oldest.error()));
  // Sequence after + 1 must still be in the log: for a copy at 10, an oldest entry of 11 loses
  // nothing, while 12 means entry 11 was pruned.
  if (*oldest > *after + 1) {
    w.whole = true;
    return w;
  }
  auto st = Stmt::prepare(db, "SELECT seq, " + std::string(log.key) + " FROM " + table +
                                  " WHERE seq > ?1 ORDER BY seq LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  RAG_TRY(st->bind_int64(1, *after));
  // Clamped because a larger value would turn negative in the cast, and SQLite takes a negative
  // LIMIT as no limit.
  RAG_TRY(st->bind_int64(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
  std::unordered_set<std::int64_t> seen;
  std::size_t n = 0;
  w.last = *after;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    ++n;
    w.last = st->column_int64(0);
    const std::int64_t key = st->column_int64(1);
    // A repeated key still counts towards the limit and moves last forward; an update that keeps
    // its id logs it twice.
    if (seen.insert(key).second) w.keys.push_back(key);
  }
  w.more = n == limit && w.last < w.newest;
  return w;
}

// A plain BEGIN is deferred: the snapshot is fixed by the first read after it, not here.
std::expected<ReadTransaction, RagError> ReadTransaction::begin(sqlite3* db) {
  RAG_TRY(exec(db, "BEGIN"));
  return ReadTransaction(db);
}

ReadTransaction::~ReadTransaction() {
  // A pooled connection left inside a read transaction would keep showing
  // this commit to every later use.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0 && !exec(db_, "COMMIT")) (void)exec(db_, "ROLLBACK");
}

}  // namespace velmora::rag::internal
