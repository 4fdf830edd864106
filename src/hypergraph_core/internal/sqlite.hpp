#pragma once
// Thin RAII over the SQLite C API for the store.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hypergraph_core::internal {

// A failed SQLite call: its result code and the text to report.
struct SqlFailure {
  int code = SQLITE_ERROR;
  std::string text;
};

// SQLite's message for the failure `rc` just returned on `db`, or the
// generic description of `rc` when the connection holds no message for it.
[[nodiscard]] std::string sqlite_error_text(sqlite3* db, int rc);

class Statement {
 public:
  [[nodiscard]] static std::expected<Statement, SqlFailure> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binds without copying: the bytes must outlive the statement's steps.
  [[nodiscard]] std::expected<void, SqlFailure> bind_text(int index, std::string_view text);
  [[nodiscard]] std::expected<void, SqlFailure> bind_int64(int index, std::int64_t value);

  // true: a row is ready; false: done.
  [[nodiscard]] std::expected<bool, SqlFailure> step();

  // Column `i` as text; a failure text when its storage class is not TEXT
  // or its bytes are not UTF-8. `name` names the column in that text.
  [[nodiscard]] std::expected<std::string, std::string> column_text(int i, std::string_view name) const;
  // The same without copying: valid until the next step of this statement.
  [[nodiscard]] std::expected<std::string_view, std::string> column_view(int i, std::string_view name) const;
  // Column `i` as a 64-bit integer; a failure text unless it is INTEGER.
  [[nodiscard]] std::expected<std::int64_t, std::string> column_int64(int i, std::string_view name) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[nodiscard]] SqlFailure failure(int rc) const { return {rc, sqlite_error_text(db_, rc)}; }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Runs `sql` (one or more statements) on `db`.
[[nodiscard]] std::expected<void, SqlFailure> exec(sqlite3* db, const char* sql);

}  // namespace hypergraph_core::internal
