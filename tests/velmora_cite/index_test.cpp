/*
 * Tests the SQLite index through two doors: Index::open and search_entry_keys on one side, and a
 * raw connection to the same index.sqlite on the other. The raw side inspects the schema, builds
 * an older database and inserts rows. Each test works in its own temporary directory, so no state
 * passes between them.
 */
#include "velmora_cite/index.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support.hpp"

namespace velmora::cite {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// A connection of the test's own, as the command-line rebuild would hold.
class Db {
 public:
  // sqlite3_open creates a missing file, which lets a test prepare a database before Index sees
  // it.
  explicit Db(const fs::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK); }
  ~Db() { sqlite3_close(db_); }
  void exec(std::string_view sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  // Returns the first column of each row as text. That column must not be NULL, since SQLite then
  // gives a null pointer, which std::string cannot take.
  std::vector<std::string> column(std::string_view sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, std::string(sql).c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // Must come before the connection closes, because sqlite3_close refuses while a statement is
    // open.
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// In table order. arxiv_version is last because SQLite appends added columns, so new and upgraded
// databases agree.
const std::vector<std::string> kColumns = {"key",      "schema_version", "title",        "year",       "doi",
                                           "isbn",     "arxiv_id",       "audit_status", "updated_at", "arxiv_version"};

TEST(IndexTest, FirstOpenCreatesTheWholeSchemaAndLaterOpensChangeNothing) {
  TempDir tmp;
  ASSERT_TRUE(Index::open(tmp.path())) << Index::open(tmp.path()).error().message();
  auto open_again = Index::open(tmp.path());
  ASSERT_TRUE(open_again) << open_again.error().message();
  Db db(tmp.path() / "index.sqlite");
  EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('entries') ORDER BY cid"), kColumns);
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"audits", "entries", "zotero_sync"}));
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_entries_doi", "idx_entries_isbn", "idx_entries_title"}));
  // pk is the 1-based position in the primary key and 0 for other columns, so this checks the
  // key's order too.
  EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('audits') WHERE pk > 0 ORDER BY pk"),
            (std::vector<std::string>{"key", "seq"}));
}

TEST(IndexTest, VersionTwoDatabaseGainsTheArxivVersionColumn) {
  TempDir tmp;
  {
    // The inner scope closes this connection before Index::open upgrades the file.
    Db db(tmp.path() / "index.sqlite");
    db.exec(index_schema_v0002());
    // Gives values by position, so it fits only the nine-column table.
    db.exec("INSERT INTO entries VALUES ('k', 1, 'T', 2020, NULL, NULL, NULL, 'verified', '2024-01-01T00:00:00Z')");
    EXPECT_EQ(db.column("SELECT COUNT(*) FROM pragma_table_info('entries')"), std::vector<std::string>{"9"});
  }
  auto index = Index::open(tmp.path());
  ASSERT_TRUE(index) << index.error().message();
  Db db(tmp.path() / "index.sqlite");
  EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('entries') ORDER BY cid"), kColumns);
  // The old row survives the upgrade with NULL in the new column.
  EXPECT_EQ(db.column("SELECT key FROM entries WHERE arxiv_version IS NULL"), std::vector<std::string>{"k"});
  EXPECT_EQ(search_entry_keys(*index, "k").value(), std::vector<std::string>{"k"});
}

TEST(IndexTest, SearchMatchesKeyPrefixesByLike) {
  TempDir tmp;
  auto index = Index::open(tmp.path());
  ASSERT_TRUE(index);
  EXPECT_TRUE(search_entry_keys(*index, "").value().empty());
  {
    // Index is already open, so the searches below must see rows committed by another connection.
    Db db(tmp.path() / "index.sqlite");
    for (std::string key : {"smith-2020-dee", "hu-2024-sup", "Smith-1999-old", "h%x"})
      db.exec("INSERT INTO entries (key, schema_version, title, audit_status, updated_at) VALUES ('" + key +
              "', 1, 't', 'verified', 'u')");
  }
  struct Row {
    std::string query;
    std::vector<std::string> keys;
  };
  // The query acts as a LIKE pattern with an open end. Case is ignored, "_" in h_-2024 matches the
  // u of hu-2024-sup, and x finds nothing because h%x only ends in it. Results sort by byte, so S
  // comes before h.
  std::vector<Row> rows = {
      {"smi", {"Smith-1999-old", "smith-2020-dee"}},
      {"SMI", {"Smith-1999-old", "smith-2020-dee"}},
      {"smith-2020", {"smith-2020-dee"}},
      {"", {"Smith-1999-old", "h%x", "hu-2024-sup", "smith-2020-dee"}},
      {"h_-2024", {"hu-2024-sup"}},
      {"h%", {"h%x", "hu-2024-sup"}},
      {"x", {}},
      {"' OR 1=1 --", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    auto got = search_entry_keys(*index, row.query);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.keys);
  }
}

TEST(IndexTest, FileThatIsNotADatabaseIsRefusedAndLeftAlone) {
  TempDir tmp;
  std::string junk(4096, 'x');
  write_file(tmp.path() / "index.sqlite", junk);
  auto got = Index::open(tmp.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CiteError::Kind::Sqlite);
  // Only the start is compared, leaving room for further detail after it.
  EXPECT_TRUE(got.error().message().starts_with("SQLite error: file is not a database")) << got.error().message();
  EXPECT_EQ(slurp(tmp.path() / "index.sqlite"), junk);

  // Parent directories are not created, and the failure is reported as Sqlite rather than Io.
  auto missing_dir = Index::open(tmp.path() / "no" / "such");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), CiteError::Kind::Sqlite);
}

}  // namespace
}  // namespace velmora::cite
