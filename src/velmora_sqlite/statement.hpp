#pragma once
// Statement: one prepared statement of a Connection, every call checked.
// Not thread-safe: it is used under whatever serialises its connection, and
// finalised before that connection closes.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora_sqlite/connection.hpp"
#include "velmora_sqlite/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::sqlite {

// A column's storage class (the values of sqlite3.h).
enum class Type { integer = 1, real = 2, text = 3, blob = 4, null = 5 };

class Statement {
 public:
  // The first statement of `sql` prepared on `db`. SQLite's error (a syntax
  // error, a missing table, busy reading the schema); Error::closed() on a
  // closed connection.
  [[nodiscard]] static std::expected<Statement, Error> prepare(Connection& db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameter `index` (1 first). SQLite's error for an index out of range or
  // a value too big. An empty text binds '' (never NULL).
  // bind_text copies the bytes; bind_static_text does not: they must outlive
  // the statement's steps.
  [[nodiscard]] std::expected<void, Error> bind_text(int index, std::string_view text);
  [[nodiscard]] std::expected<void, Error> bind_static_text(int index, std::string_view text);
  [[nodiscard]] std::expected<void, Error> bind_int64(int index, std::int64_t value);
  // A copied BLOB (an empty one binds a zero-length BLOB, never NULL).
  [[nodiscard]] std::expected<void, Error> bind_blob(int index, std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, Error> bind_null(int index);
  // A copied text, or NULL when absent.
  [[nodiscard]] std::expected<void, Error> bind_optional_text(int index, const std::optional<std::string>& text);

  // true: a row is ready; false: done. SQLite's error otherwise (busy past
  // the wait, interrupted, I/O, a constraint, a damaged file).
  [[nodiscard]] std::expected<bool, Error> step();
  // Steps to the end, ignoring rows.
  [[nodiscard]] std::expected<void, Error> run();
  // Back to before the first step, with every parameter unbound.
  void reset();

  // Columns of the current row (0 first); each view lasts until the next
  // step or reset.
  [[nodiscard]] Type column_type(int i) const;
  [[nodiscard]] std::int64_t column_int64(int i) const;  // SQLite's conversion of any class
  [[nodiscard]] double column_double(int i) const;
  // The bytes of a TEXT column; absent for any other storage class. Not
  // checked for UTF-8.
  [[nodiscard]] std::optional<std::string_view> text_view(int i) const;
  [[nodiscard]] std::optional<std::string> text(int i) const;
  // The bytes of a BLOB column; absent for any other storage class.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> blob_view(int i) const;
  // Whether the column holds exactly this TEXT, or this INTEGER.
  [[nodiscard]] bool text_is(int i, std::string_view want) const;
  [[nodiscard]] bool integer_is(int i, std::int64_t want) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  [[nodiscard]] std::expected<void, Error> bound(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* st_;
};

}  // namespace velmora::sqlite
