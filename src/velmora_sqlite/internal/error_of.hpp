#pragma once
// How the layer turns a failed call into an Error.
#include <string>
#include <vector>

#include "velmora_sqlite/error.hpp"

struct sqlite3;

namespace velmora::sqlite::internal {

// The failure `rc` just returned by a call on `db` (null: no connection).
// The connection's message and extended code when its last failure is this
// one (same primary code), else `rc` with SQLite's generic text for it.
[[nodiscard]] Error error_of(sqlite3* db, int rc);

// The files of `db`: main first, then attached ones; temporary and
// in-memory databases have none.
[[nodiscard]] std::vector<std::string> files_of(sqlite3* db);

}  // namespace velmora::sqlite::internal
