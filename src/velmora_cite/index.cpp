#include "velmora_cite/index.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <utility>

#include "velmora_common/sqlite_busy.hpp"

namespace velmora::cite {

namespace {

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

CiteError sqlite_error(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return CiteError::Sqlite{InnerError{msg + " (code " + std::to_string(code) + ")", code}};
}

CiteError sqlite_error(std::string msg) { return CiteError::Sqlite{InnerError{std::move(msg), SQLITE_MISMATCH}}; }

std::expected<void, CiteError> exec(sqlite3* db, std::string_view script) {
  std::string sql(script);
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::expected<std::uint32_t, CiteError> arxiv_version_columns(sqlite3* db) {
  Statement st;
  int rc = sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pragma_table_info('entries') WHERE name = 'arxiv_version'",
                              -1, &st.stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  rc = sqlite3_step(st.stmt);
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
  if (sqlite3_column_type(st.stmt, 0) != SQLITE_INTEGER) return std::unexpected(sqlite_error("column count is not an integer"));
  sqlite3_int64 n = sqlite3_column_int64(st.stmt, 0);
  if (n < 0 || n > 0xFFFFFFFFll) return std::unexpected(sqlite_error("column count out of range"));
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::string_view index_schema_v0002() noexcept { return kV0002; }
std::string_view index_migration_v0003() noexcept { return kV0003; }

std::expected<Index, CiteError> Index::open(const std::filesystem::path& root) {
  auto path = root / "index.sqlite";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Index index(db);  // closes the handle on every path, failed opens included
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  sqlite3_extended_result_codes(db, 1);
  common::set_sqlite_busy_wait(db);
  if (auto ok = exec(db, kV0002); !ok) return std::unexpected(std::move(ok.error()));
  auto columns = arxiv_version_columns(db);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (*columns == 0) {
    if (auto ok = exec(db, kV0003); !ok) return std::unexpected(std::move(ok.error()));
  }
  return index;
}

Index::Index(Index&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Index& Index::operator=(Index&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Index::~Index() { sqlite3_close(db_); }

std::expected<std::vector<std::string>, CiteError> search_entry_keys(const Index& index, std::string_view query) {
  sqlite3* db = index.db_;
  Statement st;
  int rc = sqlite3_prepare_v2(db, "SELECT key FROM entries WHERE key LIKE ?1 ORDER BY key", -1, &st.stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  std::string pattern = std::string(query) + "%";
  rc = sqlite3_bind_text(st.stmt, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  std::vector<std::string> keys;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    if (sqlite3_column_type(st.stmt, 0) != SQLITE_TEXT) return std::unexpected(sqlite_error("entry key is not text"));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, 0));
    keys.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(st.stmt, 0)));
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return keys;
}

}  // namespace velmora::cite
