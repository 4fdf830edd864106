// The truncating checkpoint of a bulk write's end: it empties the log, and
// puts back the busy wait the connection was opened with, whatever that was
// (it takes the handler off to try at its own steps).
#include "velmora_sqlite/wal_upkeep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "lock_tap.hpp"
#include "support/temp_dir.hpp"
#include "velmora_sqlite/connection.hpp"

namespace velmora::sqlite {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class CheckpointTest : public ::testing::Test {
 protected:
  Connection open(milliseconds wait) {
    auto c = Connection::open(file_, {.journal = Journal::wal, .wal_upkeep = true, .busy_wait = wait});
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : Connection();
  }

  testing::LockTap tap_;  // first: every connection below opens through it
  test_support::TempDir dir_{"sqlite-checkpoint"};
  fs::path file_ = dir_ / "shared.sqlite";
};

TEST_F(CheckpointTest, EmptiesTheLog) {
  auto db = open(kBusyWait);
  ASSERT_TRUE(db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)"));
  ASSERT_GT(fs::file_size(file_.string() + "-wal"), 0u);
  ASSERT_TRUE(checkpoint_truncate(db));
  EXPECT_EQ(fs::file_size(file_.string() + "-wal"), 0u);
}

TEST_F(CheckpointTest, PutsBackTheConnectionsOwnBusyWait) {
  struct Row {
    const char* name;
    milliseconds wait;
    bool waits;  // asks again after the first refusal, and gets the lock once it is free
  } rows[] = {{"no wait: refused once, then busy", milliseconds(0), false},
              {"the default wait: still asking", kBusyWait, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto waiter = open(row.wait);
    auto holder = open(kBusyWait);
    ASSERT_TRUE(waiter.exec("CREATE TABLE IF NOT EXISTS t(x)"));
    ASSERT_TRUE(checkpoint_truncate(waiter));

    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    tap_.reset();
    std::atomic<bool> done{false};
    std::expected<void, Error> began;
    std::jthread attempt([&] {
      began = waiter.exec("BEGIN IMMEDIATE");
      done = true;
    });
    while (!done && tap_.refusals() < 2) std::this_thread::yield();
    const int refused = tap_.refusals();
    ASSERT_TRUE(holder.exec("COMMIT"));
    attempt.join();

    if (row.waits) {
      EXPECT_GE(refused, 2);
      EXPECT_TRUE(began) << began.error().message();
      ASSERT_TRUE(waiter.exec("COMMIT"));
    } else {
      EXPECT_EQ(refused, 1);
      ASSERT_FALSE(began);
      EXPECT_TRUE(began.error().is_busy());
    }
  }
}

TEST_F(CheckpointTest, AClosedConnectionIsClosed) {
  Connection closed;
  auto done = checkpoint_truncate(closed);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is_closed());
}

}  // namespace
}  // namespace velmora::sqlite
