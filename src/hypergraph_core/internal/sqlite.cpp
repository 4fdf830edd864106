/*
 * Runs SQL through the SQLite C API and turns failed calls into an SqlFailure with the result code
 * and a text. A Statement is prepared, bound at indexes from 1, then stepped while step() gives
 * true, with columns of the current row counted from 0. Column reads fail with a plain text
 * instead, because there the stored data is at fault and not a call.
 */
#include "hypergraph_core/internal/sqlite.hpp"

#include "velmora_common/utf8.hpp"

namespace hypergraph_core::internal {

std::string sqlite_error_text(sqlite3* db, int rc) {
  // Compares primary codes, which are the low byte: an extended SQLITE_IOERR_READ (266, 0x10A)
  // matches SQLITE_IOERR (10). If they differ, the connection's message belongs to another call
  // and would mislead.
  if (db != nullptr && (sqlite3_errcode(db) & 0xFF) == (rc & 0xFF)) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

std::expected<Statement, SqlFailure> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a view need not end in a NUL. With no tail pointer, text after
  // the first statement is ignored.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    SqlFailure f{rc, sqlite_error_text(db, rc)};
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(f));
  }
  return Statement(db, stmt);
}

std::expected<void, SqlFailure> Statement::bind_text(int index, std::string_view text) {
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

std::expected<void, SqlFailure> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

std::expected<bool, SqlFailure> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(rc));
}

namespace {
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// For example "column attrs (index 4) holds NULL, expected TEXT".
std::string wrong_type(int i, std::string_view name, int type, const char* expected) {
  return "column " + std::string(name) + " (index " + std::to_string(i) + ") holds " + storage_class_name(type) +
         ", expected " + expected;
}
}  // namespace

std::expected<std::string_view, std::string> Statement::column_view(int i, std::string_view name) const {
  // Ask for the type before the text: sqlite3_column_text would convert an INTEGER 5 to "5", and
  // the type is undefined after a conversion.
  int type = sqlite3_column_type(stmt_, i);
  if (type != SQLITE_TEXT) return std::unexpected(wrong_type(i, name, type, "TEXT"));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The byte count is taken after the text call, so it is the length of the UTF-8 form, and a NUL
  // inside the text does not cut it short.
  std::string_view s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  if (!velmora::common::is_valid_utf8(s))
    return std::unexpected("column " + std::string(name) + " (index " + std::to_string(i) + ") is not valid UTF-8");
  return s;
}

std::expected<std::string, std::string> Statement::column_text(int i, std::string_view name) const {
  auto v = column_view(i, name);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::string(*v);
}

std::expected<std::int64_t, std::string> Statement::column_int64(int i, std::string_view name) const {
  int type = sqlite3_column_type(stmt_, i);
  // A REAL 1.0 is refused here, though SQLite would convert it to 1.
  if (type != SQLITE_INTEGER) return std::unexpected(wrong_type(i, name, type, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

// Stops at the first statement that fails; those before it keep their effect unless a surrounding
// transaction is rolled back.
std::expected<void, SqlFailure> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  // SQLite allocates `err`, so it is copied before being freed; it can be null, which sqlite3_free
  // accepts.
  SqlFailure f{rc, err ? std::string(err) : sqlite_error_text(db, rc)};
  sqlite3_free(err);
  return std::unexpected(std::move(f));
}

}  // namespace hypergraph_core::internal
