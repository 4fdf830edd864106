// How a connection opens a file, and what its errors carry.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sqlite_fixture.hpp"
#include "velmora_sqlite/wal_upkeep.hpp"

namespace velmora::sqlite {
namespace {

namespace fs = std::filesystem;

// Opens SQLite files in the fixture's folder and checks that open options take effect and that
// failures come back as Error values with the right code, text and file names. Cases prepare the
// shared file through run, then look at it through further connections from another, which is how
// settings kept in the file and locks between connections become visible. Files that need a state
// of their own are opened by path with Connection::open.
class ConnectionTest : public testing::SqliteTest {
 protected:
  // Returns "" for a failed step, for no row and for a value without text alike, so it suits only
  // comparisons with a text that is not empty. A failed prepare also fails the test.
  std::string text(const std::string& sql, Connection& db) {
    auto st = Statement::prepare(db, sql);
    EXPECT_TRUE(st) << st.error().message();
    if (!st || !st->step().value_or(false)) return "";
    return st->text(0).value_or("");
  }
};

TEST_F(ConnectionTest, OpenOptionsReachTheConnection) {
  auto wal = another({.journal = Journal::wal, .journal_size_limit = kJournalSizeLimit, .mmap_size = 1 << 20});
  EXPECT_EQ(text("PRAGMA journal_mode", wal), "wal");
  EXPECT_EQ(number("PRAGMA journal_size_limit", &wal), kJournalSizeLimit);
  EXPECT_EQ(number("PRAGMA mmap_size", &wal), 1 << 20);
  // WAL is the file's: a connection that sets no mode finds it.
  auto plain = another();
  EXPECT_EQ(text("PRAGMA journal_mode", plain), "wal");

  // Needs a new file, as the shared one is in WAL mode by now. With no journal option SQLite keeps
  // its default, "delete".
  auto fresh = Connection::open(dir_ / "fresh.sqlite");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->exec("CREATE TABLE t(x)"));
  EXPECT_EQ(text("PRAGMA journal_mode", *fresh), "delete");

  // Reading 7 back shows that both statements of the setup text ran during the open.
  auto setup = Connection::open(dir_ / "setup.sqlite", {.setup = "CREATE TABLE s(x); INSERT INTO s VALUES (7)"});
  ASSERT_TRUE(setup);
  EXPECT_EQ(number("SELECT x FROM s", &*setup), 7);
}

TEST_F(ConnectionTest, ReadOnlyRefusesWrites) {
  run("CREATE TABLE t(x)");
  auto reader = another({.read_only = true});
  auto wrote = reader.exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message(), "attempt to write a readonly database");
}

TEST_F(ConnectionTest, ErrorsCarryCodeTextAndFiles) {
  run("CREATE TABLE t(x INTEGER PRIMARY KEY)");
  run("INSERT INTO t VALUES (1)");
  std::ofstream(dir_ / "junk.sqlite") << std::string(4096, 'x');
  const std::string missing = (dir_ / "no" / "such.sqlite").string();

  auto duplicate = db_.exec("INSERT INTO t VALUES (1)");
  auto syntax = Statement::prepare(db_, "SELEC 1");
  auto no_file = Connection::open(missing, {.create = false});
  // Opening succeeds because SQLite does not read the header until the file is first used, so the
  // damage appears at the SELECT below.
  auto junk = Connection::open(dir_ / "junk.sqlite");
  ASSERT_TRUE(junk);
  auto damaged = junk->exec("SELECT * FROM sqlite_master");
  Connection closed;
  auto on_closed = closed.exec("SELECT 1");

  const std::vector<std::string> main_file = {file_.string()};
  struct Row {
    const char* name;
    // Refers to the results above, which must therefore outlive the table.
    const Error& error;
    int extended_code;
    std::string message;
    std::vector<std::string> files;
    std::string_view is;  // the one predicate that holds, if any
  } rows[] = {
      {"a primary key refused", duplicate.error(), kConstraintPrimaryKey, "UNIQUE constraint failed: t.x", main_file,
       ""},
      {"a statement that does not parse", syntax.error(), kError, "near \"SELEC\": syntax error", main_file, ""},
      {"a file that is not there", no_file.error(), kCantOpen, "unable to open database file", {missing},
       "open failure"},
      {"a file that is not a database", damaged.error(), kNotADb, "file is not a database",
       {(dir_ / "junk.sqlite").string()}, "damage"},
      {"a closed connection", on_closed.error(), kMisuse, "connection closed", {}, "closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.extended_code(), row.extended_code);
    // The low byte of an extended code is the primary one: SQLite's 1555 for a primary key is 6 *
    // 256 + 19, which gives 19, the plain constraint code.
    EXPECT_EQ(row.error.code(), row.extended_code & 0xFF);
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.files(), row.files);
    EXPECT_FALSE(row.error.is_busy());
    EXPECT_EQ(row.error.is_damage(), row.is == "damage");
    EXPECT_EQ(row.error.is_closed(), row.is == "closed");
    EXPECT_EQ(row.error.is_open_failure(), row.is == "open failure");
  }
  EXPECT_TRUE(fs::exists(dir_ / "junk.sqlite"));
}

TEST_F(ConnectionTest, ABusyErrorSaysSo) {
  auto quick = another({.busy_wait = std::chrono::milliseconds(0)});
  // An exclusive lock keeps readers out too when the file is not in WAL mode, so a plain SELECT is
  // refused, and with no busy wait at once.
  run("BEGIN EXCLUSIVE");
  auto refused = quick.exec("SELECT * FROM sqlite_master");
  // Comes before the assertions, so an early return from the test does not leave the lock held.
  run("COMMIT");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_busy());
  EXPECT_EQ(refused.error().message(), "database is locked");
}

}  // namespace
}  // namespace velmora::sqlite
