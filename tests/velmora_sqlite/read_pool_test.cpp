// The pool of read connections: a connection given back is lent again, and
// a close interrupts what a lent one is running, waits for it to come back,
// and lends no more.
#include "velmora_sqlite/read_pool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sqlite_fixture.hpp"

namespace velmora::sqlite {
namespace {

class ReadPoolTest : public testing::SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    run("CREATE TABLE t(x)");
  }
  ReadPool pool_{file_, {}};
};

TEST_F(ReadPoolTest, AConnectionGivenBackIsLentAgain) {
  sqlite3* first = nullptr;
  {
    auto lease = pool_.acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    first = lease->get().raw();
  }
  auto again = pool_.acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get().raw(), first);
  auto second = pool_.acquire();
  ASSERT_TRUE(second);
  EXPECT_NE(second->get().raw(), first);
}

TEST_F(ReadPoolTest, CloseInterruptsALentReaderAndLendsNoMore) {
  std::atomic<bool> running{false};
  std::expected<void, Error> read;
  std::jthread reader([&] {
    auto lease = pool_.acquire();
    ASSERT_TRUE(lease);
    // Says the statement is under way, from inside it.
    sqlite3_progress_handler(
        lease->get().raw(), 1000,
        [](void* flag) {
          static_cast<std::atomic<bool>*>(flag)->store(true);
          return 0;
        },
        &running);
    auto st = Statement::prepare(
        lease->get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n");
    ASSERT_TRUE(st);
    auto row = st->step();
    read = row ? std::expected<void, Error>{} : std::unexpected(row.error());
  });
  while (!running) std::this_thread::yield();
  // The wait is long: only the interrupt ends the reader's endless query.
  pool_.close(std::chrono::minutes(10));
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), kInterrupt);
  EXPECT_TRUE(pool_.closing());
  auto after = pool_.acquire();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is_closed());
}

}  // namespace
}  // namespace velmora::sqlite
