/*
 * Opens SQLite connections, runs statements on them and turns failing result codes into RagError
 * values. Statement failures go through sqlite_error, while exec makes the same damage check
 * itself on the text sqlite3_exec hands back. A code meaning a damaged file leads to
 * damaged_file_error, which records the file names in one process-wide set that damaged_index_file
 * reads later. OpeningIndex sets a thread-local flag that switches this routing off for its
 * thread.
 */
#include "velmora_rag/internal/sqlite.hpp"

#include <mutex>
#include <set>
#include <vector>

#include "velmora_common/log.hpp"
#include "velmora_common/sqlite_busy.hpp"
#include "velmora_rag/internal/text.hpp"
#include "velmora_rag/internal/wal_upkeep.hpp"

namespace velmora::rag::internal {

// The commit watch comes off while the handle is still valid. sqlite3_close_v2 accepts statements
// that are not finalised yet: the connection then lingers until the last of them goes.
void DbClose::operator()(sqlite3* db) const {
  unwatch_commits(db);
  sqlite3_close_v2(db);
}

namespace {

struct DamagedFiles {
  std::mutex mu;
  std::set<std::string> files;
};
DamagedFiles& damaged_files() {
  static auto* d = new DamagedFiles;  // never destroyed: connections close late
  return *d;
}

// Set while an index opens: a file that does not open stops the start,
// whose error names it and says what to do already.
thread_local bool t_opening = false;

bool is_damage(int rc) {
  // Connections from open_db report extended codes, whose low byte is the primary code:
  // SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff gives 11, SQLITE_CORRUPT.
  rc &= 0xff;
  return !t_opening && (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB);
}

// The error of a file SQLite finds damaged: every file of the connection,
// when another is attached (SQLite does not say which).
RagError damage_error(sqlite3* db, std::string message) {
  std::vector<std::string> files;
  // sqlite3_db_name answers null past the last database, which ends the loop. Temporary and
  // in-memory databases have an empty or null file name and are skipped.
  for (int i = 0; const char* name = sqlite3_db_name(db, i); ++i) {
    const char* file = sqlite3_db_filename(db, name);
    if (file != nullptr && *file != '\0') files.emplace_back(file);
  }
  return damaged_file_error(files, std::move(message));
}

}  // namespace

RagError damaged_file_error(const std::vector<std::string>& files, std::string message) {
  std::string named;
  for (const auto& f : files) named += (named.empty() ? "" : " or ") + f;
  bool first = false;
  {
    auto& d = damaged_files();
    std::lock_guard lock(d.mu);
    // The insert stands left of ||, so it runs for each file. With the operands swapped, the first
    // new file would short-circuit the rest and they would not be remembered. The error is logged
    // when at least one file is new to the set, and after the lock is released.
    for (const auto& f : files) first = d.files.insert(f).second || first;
  }
  std::string text = message + ": " + named + ": " + kDamagedIndexStep;
  if (first) VLOG_ERROR(kRagLogTarget, "an index file is damaged", log::disp("file", named), log::disp("error", message),
                        log::disp("recovery", kDamagedIndexStep));
  return RagError(std::move(text));
}

bool opening_index() { return t_opening; }

// The earlier value is kept so that a nested OpeningIndex does not clear the flag while the outer
// one still lives.
OpeningIndex::OpeningIndex() : was_(t_opening) { t_opening = true; }
OpeningIndex::~OpeningIndex() { t_opening = was_; }

// Paths are compared as written, without resolving links or relative parts, so `dir` must be
// spelled like the parent of the recorded file name.
std::optional<std::string> damaged_index_file(const std::filesystem::path& dir) {
  auto& d = damaged_files();
  std::lock_guard lock(d.mu);
  for (const auto& f : d.files)
    if (std::filesystem::path(f).parent_path() == dir) return f;
  return std::nullopt;
}

RagError sqlite_error(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  // errmsg falls back to "not an error" when the connection's last call
  // succeeded; the code's own text is better then.
  if (msg == nullptr || sqlite3_errcode(db) == SQLITE_OK) msg = sqlite3_errstr(rc);
  // `msg` may point into memory of the connection that later calls on it overwrite; it is copied
  // into damage_error's string parameter before that function queries the connection.
  if (db != nullptr && is_damage(rc)) return damage_error(db, msg);
  return RagError(msg);
}

std::expected<Db, RagError> open_db(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when the open fails, and it must still be closed, so
  // `db` takes it before `rc` is looked at. The message below is read while the handle is open.
  Db db(raw);
  if (rc != SQLITE_OK) {
    std::string text = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(RagError(text + ": " + path.string()));
  }
  sqlite3_extended_result_codes(raw, 1);
  common::set_sqlite_busy_wait(raw);
  watch_commits(raw);
  // The limit belongs to the connection, not the file, so each open sets it again. The busy wait
  // is already in place for this first statement, and a failure here closes the connection through
  // `db`.
  RAG_TRY(exec(raw, ("PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit)).c_str()));
  return db;
}

std::expected<void, RagError> exec(sqlite3* db, const char* sql) {
  if (db == nullptr) return std::unexpected(RagError(kIndexClosed));
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  // SQLite may leave `err` null, for instance when out of memory. The text is copied before the
  // buffer is freed, and sqlite3_free ignores null.
  std::string text = err != nullptr ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  if (is_damage(rc)) return std::unexpected(damage_error(db, std::move(text)));
  return std::unexpected(RagError(std::move(text)));
}

std::expected<Stmt, RagError> Stmt::prepare(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return std::unexpected(RagError(kIndexClosed));
  sqlite3_stmt* st = nullptr;
  // The length is passed, so `sql` needs no terminating zero. Only the first statement in it is
  // compiled; the tail is not asked for.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::unexpected(sqlite_error(db, rc));
  }
  return Stmt(db, st);
}

std::expected<void, RagError> Stmt::bind_text(int i, std::string_view text) {
  const int rc = sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

std::expected<void, RagError> Stmt::bind_int64(int i, std::int64_t v) {
  const int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

std::expected<void, RagError> Stmt::bind_null(int i) {
  const int rc = sqlite3_bind_null(st_, i);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

std::expected<void, RagError> Stmt::bind_optional_text(int i, const std::optional<std::string>& text) {
  return text ? bind_text(i, *text) : bind_null(i);
}

std::expected<bool, RagError> Stmt::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

std::expected<void, RagError> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

std::optional<std::string> Stmt::column_text(int i) const {
  // The type is checked first because sqlite3_column_text converts a number to text in place,
  // after which the type no longer tells what was stored.
  if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  // The byte count is asked for after the text, so it measures the UTF-8 form, and it keeps
  // embedded zero bytes. The result is copied because SQLite's pointer lasts only until the next
  // step or reset.
  std::string_view v(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
  if (!is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool Stmt::text_is(int i, std::string_view want) const {
  if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  return std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, i))) == want;
}

std::expected<ReadTransaction, RagError> ReadTransaction::begin(sqlite3* db) {
  // A plain BEGIN is deferred: the snapshot is fixed by the first read after it, not here. If it
  // fails, say inside another transaction, no object exists whose destructor could end the outer
  // one.
  RAG_TRY(exec(db, "BEGIN"));
  return ReadTransaction(db);
}

ReadTransaction::~ReadTransaction() {
  // A pooled connection left inside a read transaction would keep showing
  // this commit to every later use.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0 && !exec(db_, "COMMIT")) (void)exec(db_, "ROLLBACK");
}

}  // namespace velmora::rag::internal
