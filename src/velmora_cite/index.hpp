#pragma once
// The library's SQLite index, <root>/index.sqlite: a regenerable cache of
// the entry files (which stay the source of truth). This system owns the
// schema and reads keys; the command-line rebuild fills the rows.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/error.hpp"
#include "velmora_sqlite/connection.hpp"

namespace velmora::cite {

// One connection, for one task at a time; closed when the Index is dropped.
class Index {
 public:
  // Opens or creates <root>/index.sqlite (waiting up to 5000 ms for a lock,
  // at short steps; in the journal mode the file has, SQLite's rollback
  // journal for a file it creates), runs the idempotent V0002 schema script,
  // and the V0003 migration when `entries` has no `arxiv_version` column yet.
  // Every failure is Sqlite; a file that is not a database is left as it was.
  [[nodiscard]] static std::expected<Index, CiteError> open(const std::filesystem::path& root);

  Index(Index&& other) noexcept = default;
  Index& operator=(Index&& other) noexcept = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() = default;

 private:
  explicit Index(sqlite::Connection db) : db_(std::move(db)) {}
  friend std::expected<std::vector<std::string>, CiteError> search_entry_keys(const Index& index,
                                                                              std::string_view query);
  // A search reads through a const Index; the connection is not shared.
  mutable sqlite::Connection db_;
};

// Keys of `entries` starting with `query`, by SQLite's LIKE (ASCII case
// folded; "%" and "_" in the query are wildcards), in byte order. Sqlite on
// any failure, a key that is not text included.
[[nodiscard]] std::expected<std::vector<std::string>, CiteError> search_entry_keys(const Index& index,
                                                                                   std::string_view query);

// The schema scripts, for tools and tests that build a database by hand.
[[nodiscard]] std::string_view index_schema_v0002() noexcept;
[[nodiscard]] std::string_view index_migration_v0003() noexcept;

}  // namespace velmora::cite
