/*
 * Turns failed SQLite calls into Error values that own copies of the message and file names, so
 * they outlive the connection. error_of() picks between the connection's own message and the
 * code's generic text.
 */
#include "velmora_sqlite/error.hpp"

#include <sqlite3.h>

#include "velmora_sqlite/internal/error_of.hpp"

namespace velmora::sqlite {

// The header repeats these values without including sqlite3.h; a mismatch stops the build here.
static_assert(kError == SQLITE_ERROR && kBusy == SQLITE_BUSY && kInterrupt == SQLITE_INTERRUPT &&
              kCorrupt == SQLITE_CORRUPT && kCantOpen == SQLITE_CANTOPEN && kConstraint == SQLITE_CONSTRAINT &&
              kMismatch == SQLITE_MISMATCH && kMisuse == SQLITE_MISUSE && kNotADb == SQLITE_NOTADB &&
              kConstraintPrimaryKey == SQLITE_CONSTRAINT_PRIMARYKEY);

Error::Error(int extended_code, std::string message, std::vector<std::string> files)
    : extended_code_(extended_code), message_(std::move(message)), files_(std::move(files)) {}

Error Error::closed() {
  Error e(kMisuse, "connection closed");
  // Tells this apart from a misuse reported by SQLite itself, which has the same code 21.
  e.closed_ = true;
  return e;
}

Error Error::not_opened(int extended_code, std::string message, std::string file) {
  Error e(extended_code, std::move(message), {std::move(file)});
  e.not_opened_ = true;
  return e;
}

namespace internal {

std::vector<std::string> files_of(sqlite3* db) {
  std::vector<std::string> files;
  // The name is null past the last database, which ends the loop.
  for (int i = 0; const char* name = sqlite3_db_name(db, i); ++i) {
    const char* file = sqlite3_db_filename(db, name);
    if (file != nullptr && *file != '\0') files.emplace_back(file);
  }
  return files;
}

// Comparing low bytes lets rc 5 match a stored 261 (5 | 1 << 8), and the Error then carries the
// fuller 261.
Error error_of(sqlite3* db, int rc) {
  // errmsg says "not an error" once a later call on the connection has
  // succeeded; the code's own text is the better one then.
  if (db != nullptr && (sqlite3_errcode(db) & 0xFF) == (rc & 0xFF))
    return Error(sqlite3_extended_errcode(db), sqlite3_errmsg(db), files_of(db));
  return Error(rc, sqlite3_errstr(rc), db != nullptr ? files_of(db) : std::vector<std::string>{});
}

}  // namespace internal
}  // namespace velmora::sqlite
