/*
 * Uses real threads to check that read guards can be held together, that a writer waits until they
 * are gone, and that concurrent writers lose no update.
 */
#include "velmora_common/rw_locked.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velmora::common {
namespace {

using namespace std::chrono_literals;

TEST(RwLocked, ReadersShareAndAWriterWaitsForThem) {
  RwLocked<int> value(1);
  std::atomic<bool> written{false};
  // Declared outside the block because it can be joined only after both read guards are released;
  // joining inside would wait forever.
  std::thread writer;
  {
    auto a = value.read();
    auto b = value.read();  // a second reader does not wait for the first
    EXPECT_EQ(*a + *b, 2);
    writer = std::thread([&] {
      *value.write() = 2;
      written = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(written) << "a writer went past two readers";
  }
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(*value.read(), 2);
}

TEST(RwLocked, WritersExcludeEachOther) {
  RwLocked<std::vector<int>> value;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Each push takes and releases its own write guard, so 8 threads of 1000 must leave 8000
      // elements.
      for (int i = 0; i < 1000; ++i) value.write()->push_back(i);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(value.read()->size(), 8000u);
}

}  // namespace
}  // namespace velmora::common
