// cite_search over index.sqlite and cite_status over the entry files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "fixtures/library/library_fixture.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;

// A search result needs two things: a row in index.sqlite that matches and an entry file that can
// be read. The helpers write them separately, so a test can leave one out: put_search_entry writes
// the file and index_keys the row.
class CiteTools : public testing::LibraryToolTest {
 protected:
  // Rows as the outside re-index would store them (only `key` is read).
  void index_keys(const std::vector<std::string>& keys) {
    ASSERT_EQ(ok("cite_search", {{"query", ""}}), "[]");  // creates the schema
    // The test writes through its own connection, with the plain SQLite API, and closes it before
    // the next tool call.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root_ / "index.sqlite").c_str(), &db), SQLITE_OK);
    for (const auto& k : keys) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db,
                                   "INSERT INTO entries (key, schema_version, title, audit_status, updated_at) "
                                   "VALUES (?1, 1, 't', 'verified', 'now')",
                                   -1, &st, nullptr),
                SQLITE_OK);
      // SQLITE_TRANSIENT makes SQLite copy the text during the bind, so the statement doesn't
      // depend on the string staying alive.
      sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  // The expected text of one result, with its keys in sorted order. The authors and the "T " title
  // prefix repeat what put_search_entry stores, so the two must change together.
  std::string row(const std::string& key, std::uint32_t year, bool pdf = false) {
    return R"({"authors":["Doe, Jane","Roe, R."],"has_pdf":)" + std::string(pdf ? "true" : "false") + R"(,"key":")" +
           key + R"(","title":"T )" + key + R"(","year":)" + std::to_string(year) + "}";
  }
  void put_search_entry(const std::string& key, std::uint32_t year, bool pdf = false) {
    auto e = entry(key, "T " + key);
    e.metadata.authors = {"Doe, Jane", "Roe, R."};
    e.metadata.year = year;
    e.pdf.present = pdf;
    put(e);
  }
};

TEST_F(CiteTools, EmptyLibrary) {
  EXPECT_EQ(ok("cite_status"),
            R"({"drifted":0,"missing_pdf":0,"no_doi":0,"pending_doi":0,"verified":0,"verified_non_doi":0})");
  EXPECT_EQ(ok("cite_search", {{"query", "ab"}}), "[]");

  // The search leaves the schema behind, with the migrated column.
  sqlite3* db = nullptr;
  // Opened read-only so that the test can't create the file itself; it must have come from the
  // search above.
  ASSERT_EQ(sqlite3_open_v2((root_ / "index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::set<std::string> tables;
  sqlite3_stmt* st = nullptr;
  // The NOT LIKE clause leaves out SQLite's own internal tables.
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pragma_table_info('entries') WHERE name = 'arxiv_version'", -1, &st,
                     nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(tables, (std::set<std::string>{"entries", "audits", "zotero_sync"}));
}

TEST_F(CiteTools, SearchMatchesKeyPrefixesWithLikeWildcards) {
  // Each key gets its own year, so a row built from the wrong entry would not match; acb-2018 is
  // the only one with a PDF.
  for (auto [key, year] : std::initializer_list<std::pair<const char*, std::uint32_t>>{
           {"ab-2020-x", 2020}, {"AB-2021-y", 2021}, {"xab-2019", 2019}, {"acb-2018", 2018}, {"mz-2001", 2001}})
    put_search_entry(key, year, std::string(key) == "acb-2018");
  // Indexed without an entry file, and keys that must never become paths.
  std::filesystem::create_directories(root_ / "entries" / "evil");
  // With this file and the "evil" directory in place, "evil/../x" would lead to a real entry if
  // the key were joined into a path. A lookup that merely failed to find a file would therefore
  // not hide the mistake.
  put_search_entry("x", 1999);
  index_keys({"ab-2020-x", "AB-2021-y", "xab-2019", "acb-2018", "mz-2001", "missing-2000", "evil/../x", "c:x",
              "..\\x"});

  // Results come in byte order, where capitals sort before small letters, so AB-2021-y precedes
  // ab-2020-x although matching ignores case.
  const std::string ab_upper = row("AB-2021-y", 2021), ab = row("ab-2020-x", 2020), acb = row("acb-2018", 2018, true),
                    mz = row("mz-2001", 2001), xab = row("xab-2019", 2019);
  struct Row {
    json args;
    std::string text;
  };
  // The query is used as a LIKE pattern with an open end, and its wildcards work: "%ab" also finds
  // xab-2019, and "a_b" finds acb-2018 but not ab-2020-x, whose third character is a dash. The
  // limit is spent on index rows before the entry files are read: for "m", missing-2000 sorts
  // before mz-2001, so a limit of 1 gives nothing.
  const Row rows[] = {
      {{{"query", "ab"}}, "[" + ab_upper + "," + ab + "]"},
      {{{"query", "aB"}}, "[" + ab_upper + "," + ab + "]"},
      {{{"query", "%ab"}}, "[" + ab_upper + "," + ab + "," + xab + "]"},
      {{{"query", "a_b"}}, "[" + acb + "]"},
      {{{"query", "zz"}}, "[]"},
      {{{"query", ""}}, "[" + ab_upper + "," + ab + "," + acb + "," + mz + "," + xab + "]"},
      {{{"query", ""}, {"limit", nullptr}}, "[" + ab_upper + "," + ab + "," + acb + "," + mz + "," + xab + "]"},
      {{{"query", ""}, {"limit", 0}}, "[]"},
      // "..\\x" sorts first and yields no row, but counts.
      {{{"query", ""}, {"limit", 2}}, "[" + ab_upper + "]"},
      {{{"query", ""}, {"limit", 500}}, "[" + ab_upper + "," + ab + "," + acb + "," + mz + "," + xab + "]"},
      // The unreadable first match still uses up the limit.
      {{{"query", "m"}, {"limit", 2}}, "[" + mz + "]"},
      {{{"query", "m"}, {"limit", 1}}, "[]"},
      {{{"query", "evil"}}, "[]"},
      {{{"query", "c:"}}, "[]"},
      {{{"query", ".."}}, "[]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.dump());
    EXPECT_EQ(ok("cite_search", r.args), r.text);
  }
}

TEST_F(CiteTools, SearchReportsAnIndexThatCannotBeOpened) {
  // 4096 bytes of "x" lack the SQLite file header, so the library opens and the error comes from
  // SQLite.
  write_file(root_ / "index.sqlite", std::string(4096, 'x'));
  auto e = fails("cite_search", {{"query", "a"}});
  EXPECT_EQ(e.code, -32603);
  EXPECT_TRUE(e.message.starts_with("SQLite error: ")) << e.message;
  EXPECT_EQ(e.data, json({{"kind", "cite_internal"}}));
}

TEST_F(CiteTools, StatusCountsByAuditStatusAndMissingPdf) {
  using S = cite::AuditStatus;
  struct Put {
    const char* key;
    S status;
    bool pdf;
  };
  // Traced by hand: a and b are verified, c is verified without a DOI, d has no DOI, e and f are
  // pending and g has drifted. The last four fall under none of the status counts, but h still
  // counts among the missing PDFs with b, d and e, which makes 4.
  const Put puts[] = {
      {"a", S::Verified, true},        {"b", S::Verified, false},     {"c", S::VerifiedNonDoi, true},
      {"d", S::NoDoi, false},          {"e", S::PendingDoi, false},   {"f", S::PendingDoi, true},
      {"g", S::DriftDetected, true},   {"h", S::Superseded, false},   {"i", S::SourceRetracted, true},
      {"j", S::Unauditable, true},     {"k", S::SourceFlagged, true},
  };
  for (const auto& p : puts) {
    auto e = entry(p.key);
    e.audit_status = p.status;
    e.pdf.present = p.pdf;
    put(e);
  }
  EXPECT_EQ(ok("cite_status"),
            R"({"drifted":1,"missing_pdf":4,"no_doi":1,"pending_doi":2,"verified":2,"verified_non_doi":1})");
}

TEST_F(CiteTools, StatusFailsOnTheFirstEntryThatCannotBeRead) {
  put(entry("a"));
  // Valid TOML that lacks the rest of an entry's fields; it is reported as a parse error all the
  // same.
  put_raw("b", "schema_version = 1\n");
  auto e = fails("cite_status");
  EXPECT_EQ(e.code, -32603);
  EXPECT_TRUE(e.message.starts_with("TOML parse error in ")) << e.message;
  EXPECT_EQ(e.data, json({{"kind", "cite_internal"}}));

  // Listed but gone by the time it is read: a dangling link stands for it.
  std::filesystem::remove(root_ / "entries" / "b.toml");
  // The directory listing shows the link's name, but reading it finds no file. b.toml was removed
  // first, so only this entry can fail.
  std::filesystem::create_symlink(root_ / "nowhere.toml", root_ / "entries" / "a0.toml");
  e = fails("cite_status");
  // An entry that is gone answers -32602 and names its key, unlike the unreadable one above, which
  // is an internal error.
  EXPECT_EQ(e, (McpError{-32602, "entry not found: a0", json{{"key", "a0"}, {"kind", "cite_entry_not_found"}}}));
}

TEST_F(CiteTools, LibraryThatCannotBeOpened) {
  // Puts a plain file where the library directory should be, so the directories inside it can't be
  // made.
  write_file(root_, "not a directory");
  for (const char* tool : {"cite_status", "cite_search"}) {
    SCOPED_TRACE(tool);
    // Both tools can share these arguments because cite_status ignores members it doesn't know.
    auto e = fails(tool, {{"query", "a"}});
    EXPECT_EQ(e.code, -32603);
    EXPECT_TRUE(e.message.starts_with("library I/O error: ")) << e.message;
    EXPECT_EQ(e.data, json({{"kind", "cite_internal"}}));
  }
}

TEST_F(CiteTools, SearchArgumentsThatDoNotDecode) {
  // In turn: a missing query, a query of the wrong type, a negative limit and a fractional one.
  for (const json& args : {json::object(), json{{"query", 1}}, json{{"query", "a"}, {"limit", -1}},
                           json{{"query", "a"}, {"limit", 2.5}}}) {
    SCOPED_TRACE(args.dump());
    auto e = fails("cite_search", args);
    EXPECT_EQ(e.code, -32602);
    EXPECT_TRUE(e.message.starts_with("failed to deserialize parameters: ")) << e.message;
    EXPECT_FALSE(e.data.has_value());
  }
  // cite_status takes any object.
  EXPECT_EQ(json::parse(ok("cite_status", {{"anything", true}})).size(), 6u);
}

}  // namespace
}  // namespace velmora::daemon::mcp
