/*
 * Opens the SQLite citation index and finds entry keys by prefix. Opening runs the base schema
 * script, then counts the `arxiv_version` columns of `entries` and applies the migration only when
 * there is none, so one path serves a new file and an existing one. Failures from SQLite and
 * failed checks of its answers both come back as CiteError::Sqlite.
 */
#include "velmora_cite/index.hpp"

#include <cstdint>
#include <utility>

#include "velmora_sqlite/statement.hpp"

namespace velmora::cite {

namespace {

// Each statement is guarded by IF NOT EXISTS, since the script runs on every open. A table that
// already exists is left as it is, so a column added here would not reach existing files and needs
// a migration of its own.
constexpr std::string_view kV0002 = R"sql(
-- Citation index, schema V0002.
-- The entry files entries/<key>.toml are the library's source of truth.
-- This database is a regenerable cache for lookup by key, DOI, ISBN and
-- title: when it is damaged or stale, rebuild it from the entry files.

CREATE TABLE IF NOT EXISTS entries (
    key            TEXT PRIMARY KEY,
    schema_version INTEGER NOT NULL,
    title          TEXT NOT NULL,
    year           INTEGER,
    doi            TEXT,
    isbn           TEXT,
    arxiv_id       TEXT,
    audit_status   TEXT NOT NULL,
    updated_at     TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_entries_doi ON entries(doi) WHERE doi IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entries_isbn ON entries(isbn) WHERE isbn IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entries_title ON entries(title);

CREATE TABLE IF NOT EXISTS audits (
    key            TEXT NOT NULL,
    seq            INTEGER NOT NULL,
    at             TEXT NOT NULL,
    by             TEXT NOT NULL,
    fields_matched TEXT NOT NULL,
    fields_changed TEXT NOT NULL,
    audit_hash     TEXT NOT NULL,
    PRIMARY KEY (key, seq),
    FOREIGN KEY (key) REFERENCES entries(key)
);

CREATE TABLE IF NOT EXISTS zotero_sync (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    last_version   TEXT,
    last_pulled_at TEXT
);
)sql";

constexpr std::string_view kV0003 = R"sql(
-- Citation index, migration V0003: the structured arXiv version of an entry.
-- Not idempotent by itself; applied only when the column is missing.

ALTER TABLE entries ADD COLUMN arxiv_version INTEGER;
)sql";

// The extended code goes into the text as well as the field, so a message can end in "(code 101)".
CiteError sqlite_error(const sqlite::Error& e) {
  return CiteError::Sqlite{
      InnerError{e.message() + " (code " + std::to_string(e.extended_code()) + ")", e.extended_code()}};
}

// For answers that SQLite gave without an error but with an unexpected type or range; they carry
// the mismatch code.
CiteError sqlite_error(std::string msg) { return CiteError::Sqlite{InnerError{std::move(msg), sqlite::kMismatch}}; }

std::expected<void, CiteError> exec(sqlite::Connection& db, std::string_view script) {
  if (auto ok = db.exec(std::string(script)); !ok) return std::unexpected(sqlite_error(ok.error()));
  return {};
}

std::expected<std::uint32_t, CiteError> arxiv_version_columns(sqlite::Connection& db) {
  auto st =
      sqlite::Statement::prepare(db, "SELECT COUNT(*) FROM pragma_table_info('entries') WHERE name = 'arxiv_version'");
  if (!st) return std::unexpected(sqlite_error(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  // COUNT(*) gives one row; none would be SQLITE_DONE (101) as SQLite says it.
  if (!*row) return std::unexpected(sqlite_error(sqlite::Error(101, "no more rows available")));
  if (st->column_type(0) != sqlite::Type::integer)
    return std::unexpected(sqlite_error("column count is not an integer"));
  const std::int64_t n = st->column_int64(0);
  // The range test keeps the narrowing cast below from changing the value.
  if (n < 0 || n > 0xFFFFFFFFll) return std::unexpected(sqlite_error("column count out of range"));
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::string_view index_schema_v0002() noexcept { return kV0002; }
std::string_view index_migration_v0003() noexcept { return kV0003; }

std::expected<Index, CiteError> Index::open(const std::filesystem::path& root) {
  // The journal mode is left as the file has it (docs/operations.md).
  auto db = sqlite::Connection::open(root / "index.sqlite", {.uri = true, .journal = sqlite::Journal::as_found});
  if (!db) return std::unexpected(sqlite_error(db.error()));
  Index index(std::move(*db));
  if (auto ok = exec(index.db_, kV0002); !ok) return std::unexpected(std::move(ok.error()));
  // The base schema must run first: it creates `entries`, which the ALTER TABLE needs, without
  // `arxiv_version`. A new file thus counts 0 and gets the column now; on the next open it counts
  // 1 and the migration is skipped, as adding the column twice would fail.
  auto columns = arxiv_version_columns(index.db_);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (*columns == 0) {
    if (auto ok = exec(index.db_, kV0003); !ok) return std::unexpected(std::move(ok.error()));
  }
  return index;
}

std::expected<std::vector<std::string>, CiteError> search_entry_keys(const Index& index, std::string_view query) {
  auto st = sqlite::Statement::prepare(index.db_, "SELECT key FROM entries WHERE key LIKE ?1 ORDER BY key");
  if (!st) return std::unexpected(sqlite_error(st.error()));
  // Bound as a value, so quotes in the query cannot change the statement. "smith" becomes
  // "smith%", and an empty query becomes "%", which matches every key.
  if (auto ok = st->bind_text(1, std::string(query) + "%"); !ok) return std::unexpected(sqlite_error(ok.error()));
  std::vector<std::string> keys;
  for (;;) {
    auto row = st->step();
    // A failure midway returns the error alone; keys already collected are dropped.
    if (!row) return std::unexpected(sqlite_error(row.error()));
    if (!*row) break;
    auto key = st->text(0);
    if (!key) return std::unexpected(sqlite_error("entry key is not text"));
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace velmora::cite
