// Reading a whole table a part at a time: every row comes once, in key
// order, across parts; the reading stops at a short part (or the largest
// key, or when told to); and a failed read is a failure, never a shorter
// list or a row read as changed.
#include "velmora_sqlite/pager.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "sqlite_fixture.hpp"

namespace velmora::sqlite {
namespace {

// Runs each_part and rows_that_differ over small tables and compares the rows, the number of parts
// and the transaction state they leave. PagerTest makes the table and wraps each_part in read_all,
// which collects the keys through the row callback and counts parts through the end-of-part
// callback. RowsThatDifferTest builds on the same table and looks up a list of keys, getting back
// positions in that list. Second connections commit or meet locks between and during reads.
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
// The lower bound is inclusive, so a following part has to start past the last key read. No such
// start exists after kMax, which is why the reading must end there.
constexpr const char* kPartSql = "SELECT id FROM t WHERE id >= ?1 ORDER BY id LIMIT ?2";

class PagerTest : public testing::SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  }
  void insert(std::int64_t id, const char* v = "a") {
    run("INSERT INTO t VALUES (" + std::to_string(id) + ", '" + v + "')");
  }
  struct Read {
    std::vector<std::int64_t> ids;
    int parts = 0;
  };
  // Counts the part before comparing, so a stop_after of 2 ends the reading after the second part.
  // The default of -1 never matches, as the count is at least 1 by then.
  Read read_all(std::size_t part, int stop_after = -1) {
    Read r;
    auto st = Statement::prepare(db_, kPartSql);
    EXPECT_TRUE(st);
    auto done = each_part(
        *st, part, [&](const Statement& row) { r.ids.push_back(row.column_int64(0)); },
        [&] { return ++r.parts != stop_after; });
    EXPECT_TRUE(done) << done.error().message();
    return r;
  }
};

TEST_F(PagerTest, EveryRowOnceAcrossPartsAndNoPartPastAShortOne) {
  struct Row {
    const char* name;
    std::vector<std::int64_t> ids;
    std::size_t part;
    // Eight rows in parts of 3 come as 3, 3 and 2, and the short part ends the reading. Six rows
    // come as 3 and 3, which cannot show the end, so a third, empty part is needed. A full part
    // ending on kMax needs no further one.
    int parts;  // statements run
  } rows[] = {
      {"empty", {}, 3, 1},
      {"one short part", {5, 9}, 3, 1},
      {"two and a half parts", {1, 2, 3, 4, 5, 6, 7, 8}, 3, 3},
      {"exactly two parts: one more, empty", {1, 2, 3, 4, 5, 6}, 3, 3},
      {"the smallest and largest keys", {kMin, -1, 0, kMax}, 2, 2},
      {"ending on the largest key", {kMax - 1, kMax}, 2, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    run("DELETE FROM t");
    for (auto id : row.ids) insert(id);
    const Read r = read_all(row.part);
    EXPECT_EQ(r.ids, row.ids);
    EXPECT_EQ(r.parts, row.parts);
  }
}

TEST_F(PagerTest, OnPartEndsTheReading) {
  for (std::int64_t id = 1; id <= 10; ++id) insert(id);
  // Two parts of three give ids 1 to 6. Being told to stop counts as success, since read_all
  // expects no error.
  const Read r = read_all(3, 2);
  EXPECT_EQ(r.ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r.parts, 2);
}

// Each part is a statement of its own: rows another connection commits
// between parts are read with the later part.
TEST_F(PagerTest, APartSeesWhatWasCommittedBeforeIt) {
  for (std::int64_t id = 1; id <= 4; ++id) insert(id);
  auto writer = another();
  std::vector<std::int64_t> ids;
  auto st = Statement::prepare(db_, kPartSql);
  ASSERT_TRUE(st);
  auto done = each_part(
      *st, 2, [&](const Statement& row) { ids.push_back(row.column_int64(0)); },
      [&] {
        // True only after the first part, so the insert runs once. The parts are then 1 and 2, 3
        // and 4, and a short one holding just 3000.
        if (ids.size() == 2) {
          EXPECT_TRUE(writer.exec("INSERT INTO t VALUES (3000, 'b')"));
        }
        return true;
      });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 3000}));
}

class RowsThatDifferTest : public PagerTest {
 protected:
  // The last callback says whether a found row is as wanted; keys without a row are reported
  // without it. The result holds indexes into keys, not the keys themselves.
  std::expected<std::vector<std::size_t>, Error> differ(Connection& db, const std::vector<std::int64_t>& keys,
                                                        const char* want) {
    return rows_that_differ(
        db, "SELECT v FROM t WHERE id = ?1", keys.size(), [&](std::size_t i) { return keys[i]; },
        [&](const Statement& st, std::size_t) { return st.text_is(0, want); });
  }
};

TEST_F(RowsThatDifferTest, AbsentAndDifferentRowsAcrossReads) {
  std::vector<std::int64_t> keys;
  run("BEGIN");
  // Goes five keys past two full groups of kRowsPerRead. Multiples of 7 are left out and the
  // remaining multiples of 5 hold "b", so 0 and 7 are absent, 5 and 10 differ, and 35 is absent
  // and reported once.
  for (std::int64_t id = 0; id < static_cast<std::int64_t>(2 * kRowsPerRead + 5); ++id) {
    keys.push_back(id);
    if (id % 7 != 0) insert(id, id % 5 == 0 ? "b" : "a");
  }
  run("COMMIT");
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] % 7 == 0 || keys[i] % 5 == 0) want.push_back(i);
  auto got = differ(db_, keys, "a");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
  // Called outside a transaction, the function must leave none open behind it.
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(RowsThatDifferTest, InsideTheCallersTransactionItStaysThere) {
  insert(1);
  run("BEGIN");
  auto got = differ(db_, {1, 2}, "a");
  ASSERT_TRUE(got);
  // Key 2 has no row and stands at index 1, so the answer is 1.
  EXPECT_EQ(*got, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(db_.in_transaction());
  run("COMMIT");
}

TEST_F(RowsThatDifferTest, ALockedFileIsAFailureNotChangedRows) {
  insert(1);
  auto quick = another({.busy_wait = std::chrono::milliseconds(0)});
  run("BEGIN EXCLUSIVE");
  // Neither key can be read here. Taking that for absent rows would report both as changed, so the
  // busy error has to reach the caller instead.
  auto got = differ(quick, {1, 2}, "a");
  run("COMMIT");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_busy());
  EXPECT_FALSE(quick.in_transaction());
}

}  // namespace
}  // namespace velmora::sqlite
