/*
 * Maps velmora::sqlite errors to HypergraphError and reads columns strictly, refusing a value of
 * another storage class instead of accepting a conversion. storage() serves failed calls, while
 * text_at and int64_at return a bare text that the caller turns into an error, for instance with
 * the row's id added.
 */
#include "hypergraph_core/internal/sqlite_rows.hpp"

#include <sqlite3.h>

#include "velmora_common/utf8.hpp"

namespace velmora::hypergraph_core::internal {

using velmora::sqlite::Type;

HypergraphError storage(const velmora::sqlite::Error& e) {
  // A store that cannot be written (read-only, full, failing, removed) is
  // named, as the file to look at.
  switch (e.code()) {
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      // A message "disk is full" with first file "a.db" becomes "disk is full: a.db". With no file
      // known, the plain form below is used; the extended code is kept either way.
      if (!e.files().empty()) return HypergraphError::storage(e.message() + ": " + e.files().front(), e.extended_code());
      break;
    default:
      break;
  }
  return HypergraphError::storage(e.message(), e.extended_code());
}

namespace {

const char* storage_class_name(Type type) {
  switch (type) {
    case Type::integer: return "INTEGER";
    case Type::real: return "REAL";
    case Type::text: return "TEXT";
    case Type::blob: return "BLOB";
    // Leaves the switch for the return below; with no default, a compiler can warn about an
    // enumerator that is not handled.
    case Type::null: break;
  }
  return "NULL";
}

std::string wrong_type(int i, std::string_view name, Type type, const char* expected) {
  return "column " + std::string(name) + " (index " + std::to_string(i) + ") holds " + storage_class_name(type) +
         ", expected " + expected;
}

}  // namespace

std::expected<std::string_view, std::string> text_at(const velmora::sqlite::Statement& s, int i,
                                                     std::string_view name) {
  auto text = s.text_view(i);
  // No text is taken to mean another storage class, which is looked up only now, for the message.
  if (!text) return std::unexpected(wrong_type(i, name, s.column_type(i), "TEXT"));
  // SQLite does not check the encoding of TEXT it stores, so invalid bytes can turn up here.
  if (!velmora::common::is_valid_utf8(*text))
    return std::unexpected("column " + std::string(name) + " (index " + std::to_string(i) + ") is not valid UTF-8");
  return *text;
}

std::expected<std::int64_t, std::string> int64_at(const velmora::sqlite::Statement& s, int i, std::string_view name) {
  const Type type = s.column_type(i);
  if (type != Type::integer) return std::unexpected(wrong_type(i, name, type, "INTEGER"));
  return s.column_int64(i);
}

}  // namespace velmora::hypergraph_core::internal
