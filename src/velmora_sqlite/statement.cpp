/*
 * Turns SQLite's prepared-statement calls into a move-only owner whose failures come back as Error
 * values. A caller prepares a statement, binds its parameters, steps through the rows and reads
 * columns between steps; reset() readies the same statement for another round. Every bind passes
 * through bound(), and step() sorts SQLite's codes itself. The connection handle is kept beside
 * the statement to build those errors.
 */
#include "velmora_sqlite/statement.hpp"

#include <sqlite3.h>

#include <utility>

#include "velmora_sqlite/internal/error_of.hpp"

namespace velmora::sqlite {

// column_type() casts SQLite's code straight to Type, so a mismatch in these numbers has to stop
// the build.
static_assert(static_cast<int>(Type::integer) == SQLITE_INTEGER && static_cast<int>(Type::real) == SQLITE_FLOAT &&
              static_cast<int>(Type::text) == SQLITE_TEXT && static_cast<int>(Type::blob) == SQLITE_BLOB &&
              static_cast<int>(Type::null) == SQLITE_NULL);

namespace {

// A view of an empty string may hold a null pointer, which SQLite binds as NULL.
const char* bytes_of(std::string_view text) { return text.data() != nullptr ? text.data() : ""; }

}  // namespace

std::expected<Statement, Error> Statement::prepare(Connection& db, std::string_view sql) {
  sqlite3* raw = db.raw();
  if (raw == nullptr) return std::unexpected(Error::closed());
  sqlite3_stmt* st = nullptr;
  // The explicit length means `sql` needs no terminating NUL. With no tail pointer requested, text
  // after the first statement is ignored.
  const int rc = sqlite3_prepare_v2(raw, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    // Taken before the finalize, since another SQLite call could replace the connection's last
    // error.
    Error e = internal::error_of(raw, rc);
    sqlite3_finalize(st);
    return std::unexpected(std::move(e));
  }
  return Statement(raw, st);
}

// The source is left with a null statement, which sqlite3_finalize ignores, so the handle is
// finalised once.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), st_(std::exchange(other.st_, nullptr)) {}

// Swapping hands this object's old statement to `other`: it is finalised when `other` is
// destroyed, not here, and must still go before its connection closes.
Statement& Statement::operator=(Statement&& other) noexcept {
  std::swap(db_, other.db_);
  std::swap(st_, other.st_);
  return *this;
}

Statement::~Statement() { sqlite3_finalize(st_); }

std::expected<void, Error> Statement::bound(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(internal::error_of(db_, rc));
  return {};
}

std::expected<void, Error> Statement::bind_text(int index, std::string_view text) {
  return bound(sqlite3_bind_text64(st_, index, bytes_of(text), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind_static_text(int index, std::string_view text) {
  return bound(sqlite3_bind_text64(st_, index, bytes_of(text), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind_int64(int index, std::int64_t value) {
  return bound(sqlite3_bind_int64(st_, index, value));
}

std::expected<void, Error> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kNone = 0;
  // A null pointer would bind NULL whatever the length, so an empty span passes the address of
  // kNone with length 0.
  return bound(sqlite3_bind_blob64(st_, index, bytes.empty() ? &kNone : bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, Error> Statement::bind_null(int index) { return bound(sqlite3_bind_null(st_, index)); }

std::expected<void, Error> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

std::expected<bool, Error> Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(internal::error_of(db_, rc));
}

std::expected<void, Error> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  // The result is dropped because sqlite3_reset repeats the failure of the last step, which step()
  // has already returned. It leaves bindings in place, hence the second call.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

Type Statement::column_type(int i) const { return static_cast<Type>(sqlite3_column_type(st_, i)); }

std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(st_, i); }

double Statement::column_double(int i) const { return sqlite3_column_double(st_, i); }

std::optional<std::string_view> Statement::text_view(int i) const {
  // Checked first because sqlite3_column_text would convert a number to text, and the column's
  // type is undefined after a conversion.
  if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  return std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}

std::optional<std::span<const std::uint8_t>> Statement::blob_view(int i) const {
  if (sqlite3_column_type(st_, i) != SQLITE_BLOB) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st_, i));
  // SQLite gives a null pointer for a zero-length BLOB; the result is then a present but empty
  // span, distinct from the nullopt of another storage class.
  return n == 0 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(p, n);
}

std::optional<std::string> Statement::text(int i) const {
  auto v = text_view(i);
  if (!v) return std::nullopt;
  return std::string(*v);
}

bool Statement::text_is(int i, std::string_view want) const {
  auto v = text_view(i);
  return v && *v == want;
}

// The class check keeps converted values out: TEXT '5' or REAL 5.0 would both read as 5 through
// sqlite3_column_int64.
bool Statement::integer_is(int i, std::int64_t want) const {
  return sqlite3_column_type(st_, i) == SQLITE_INTEGER && sqlite3_column_int64(st_, i) == want;
}

}  // namespace velmora::sqlite
