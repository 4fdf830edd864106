// The busy wait of connections that other processes share: a lock held
// elsewhere is looked at again at short fixed steps, not in SQLite's growing
// ones, and given up on once the wait has passed.
#include "velmora_sqlite/busy.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmora::sqlite {
namespace {

namespace fs = std::filesystem;

// Counts the calls of the handler it wraps.
struct Counted {
  std::chrono::milliseconds wait;
  std::atomic<int> calls{0};
};

int counted_step(void* arg, int count) {
  auto* c = static_cast<Counted*>(arg);
  ++c->calls;
  return busy_step(reinterpret_cast<void*>(static_cast<std::intptr_t>(c->wait.count())), count);
}

class BusyWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holder_ = open();
    ASSERT_EQ(sqlite3_exec(holder_, "PRAGMA journal_mode=WAL; CREATE TABLE t(x)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    waiter_ = open();
  }
  void TearDown() override {
    sqlite3_close(waiter_);
    sqlite3_close(holder_);
  }
  sqlite3* open() const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ / "shared.sqlite").c_str(), &db), SQLITE_OK);
    return db;
  }
  int begin_write(sqlite3* db) const { return sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); }

  test_support::TempDir dir_{"sqlite-busy"};
  sqlite3* holder_ = nullptr;
  sqlite3* waiter_ = nullptr;
};

// Over 300 ms of a held lock SQLite's own timeout looks 12 times; fixed
// fixed short steps look hundreds of times, so a gap of a millisecond or two
// between another process's transactions is found.
TEST_F(BusyWaitTest, LooksAgainEveryStepWhileTheLockIsHeld) {
  Counted counted{kBusyWait};
  sqlite3_busy_handler(waiter_, counted_step, &counted);
  ASSERT_EQ(begin_write(holder_), SQLITE_OK);
  int got = -1;
  std::jthread waiter([&] { got = begin_write(waiter_); });
  while (counted.calls == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sqlite3_exec(holder_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  waiter.join();
  EXPECT_EQ(got, SQLITE_OK);
  EXPECT_GE(counted.calls.load(), 30);
  sqlite3_exec(waiter_, "COMMIT", nullptr, nullptr, nullptr);
}

TEST_F(BusyWaitTest, GivesUpOnceTheWaitHasPassed) {
  ASSERT_EQ(begin_write(holder_), SQLITE_OK);
  struct Row {
    const char* name;
    std::chrono::milliseconds wait;
  } rows[] = {{"no wait", std::chrono::milliseconds(0)}, {"a short wait", std::chrono::milliseconds(20)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Counted counted{row.wait};
    sqlite3_busy_handler(waiter_, counted_step, &counted);
    EXPECT_EQ(begin_write(waiter_), SQLITE_BUSY);
    if (row.wait.count() == 0) {
      EXPECT_EQ(counted.calls.load(), 1);
    } else {
      EXPECT_GT(counted.calls.load(), 1);
    }
  }
  // The installed handler itself: the same refusal, and the lock once free.
  set_busy_wait(waiter_, std::chrono::milliseconds(20));
  EXPECT_EQ(begin_write(waiter_), SQLITE_BUSY);
  ASSERT_EQ(sqlite3_exec(holder_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(begin_write(waiter_), SQLITE_OK);
  sqlite3_exec(waiter_, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace velmora::sqlite
