// The transaction guards: a write is kept only when committed, a failed
// commit leaves no transaction open, and a read ends with its guard.
#include "velmora_sqlite/transaction.hpp"

#include <gtest/gtest.h>

#include "sqlite_fixture.hpp"

namespace velmora::sqlite {
namespace {

class TransactionTest : public testing::SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    // The key of child is checked at COMMIT, not at the INSERT, so a statement can succeed and the
    // commit after it still be refused.
    run("CREATE TABLE t(x INTEGER PRIMARY KEY);"
        "CREATE TABLE child(p REFERENCES t(x) DEFERRABLE INITIALLY DEFERRED)");
  }
};

TEST_F(TransactionTest, AWriteStaysOnlyWhenCommitted) {
  struct Row {
    const char* name;
    Begin how;
    const char* sql;
    bool commit;
    bool commits;  // the commit succeeds
    std::int64_t rows_after;
  } rows[] = {
      {"dropped uncommitted", Begin::immediate, "INSERT INTO t VALUES (1)", false, false, 0},
      {"dropped uncommitted, deferred", Begin::deferred, "INSERT INTO t VALUES (1)", false, false, 0},
      {"committed", Begin::deferred, "INSERT INTO t VALUES (1)", true, true, 1},
      {"a commit refused by a deferred key", Begin::immediate,
       "INSERT INTO t VALUES (2); INSERT INTO child VALUES (99)", true, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    run("DELETE FROM child; DELETE FROM t; PRAGMA foreign_keys=ON");
    {
      auto tx = WriteTransaction::begin(db_, row.how);
      ASSERT_TRUE(tx) << tx.error().message();
      run(row.sql);
      if (row.commit) {
        auto done = tx->commit();
        EXPECT_EQ(done.has_value(), row.commits);
        if (!done) {
          EXPECT_EQ(done.error().code(), kConstraint);
        }
      }
      // A refused commit leaves the guard open, and its end at the brace below does the rollback.
      // In the last row the insert of 2 was valid by itself, yet it goes too, so the count is 0.
      EXPECT_EQ(tx->open(), !row.commits);
    }
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(number("SELECT COUNT(*) FROM t"), row.rows_after);
  }
}

TEST_F(TransactionTest, ImmediateTakesTheWriteLockAtBegin) {
  // With a wait of zero the second begin is refused at once. Any longer wait would be spent in
  // vain, since the lock is held by this same thread.
  auto other = another({.busy_wait = std::chrono::milliseconds(0)});
  auto tx = WriteTransaction::begin(db_, Begin::immediate);
  ASSERT_TRUE(tx);
  auto refused = WriteTransaction::begin(other, Begin::immediate);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_busy());
  EXPECT_FALSE(other.in_transaction());
}

TEST_F(TransactionTest, AReadSeesOneCommitAndEndsWithItsGuard) {
  run("INSERT INTO t VALUES (1)");
  auto writer = another();
  {
    auto read = ReadTransaction::begin(db_);
    ASSERT_TRUE(read);
    EXPECT_EQ(number("SELECT COUNT(*) FROM t"), 1);
    EXPECT_TRUE(db_.in_transaction());
  }
  EXPECT_FALSE(db_.in_transaction());
  // Runs after the block so that the guard on db_ is gone; the count then moves from 1 to 2.
  ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM t"), 2);
}

TEST_F(TransactionTest, AClosedConnectionBeginsNothing) {
  Connection closed;
  auto write = WriteTransaction::begin(closed, Begin::immediate);
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().is_closed());
  auto read = ReadTransaction::begin(closed);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_closed());
}

}  // namespace
}  // namespace velmora::sqlite
