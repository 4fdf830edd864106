// The loop pool: loops posted to watching workers and loops queued behind
// them, from many callers at once and nested, run every index once, never on
// more threads than asked for, and hand each thread of a loop its own slot.
#include "velmora_common/cpu_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::common {
namespace {

TEST(CpuPool, RunsEveryIndexOnceUnderConcurrentAndNestedLoops) {
  CpuPool pool(5);
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 400; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>((t * 31 + round * 7) % 50);
        const std::size_t limit = static_cast<std::size_t>(round % 4);  // 0: every thread
        std::vector<std::atomic<int>> hits(n);
        std::atomic<int> running{0}, most{0};
        pool.parallel_for(n, limit, [&](std::size_t i) {
          const int now = ++running;
          for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
          }
          if (i % 13 == 0) {
            std::atomic<int> inner{0};
            pool.parallel_for(4, 0, [&](std::size_t) { ++inner; });
            if (inner != 4) ++bad;
          }
          hits[i].fetch_add(1);
          --running;
        });
        for (auto& h : hits)
          if (h.load() != 1) ++bad;
        if (limit != 0 && most.load() > static_cast<int>(limit)) ++bad;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(bad.load(), 0);
}

// A lost wake-up would hang here.
TEST(CpuPool, EachThreadOfALoopHasASlotOfItsOwn) {
  CpuPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const std::size_t chunks = 1 + static_cast<std::size_t>((t * 37 + round * 11) % 40);
        // Scratch sized by the limit asked for: 0 means every thread.
        const std::size_t limit = static_cast<std::size_t>(round % 3);
        std::vector<std::atomic<int>> hits(chunks);
        std::vector<std::atomic<int>> busy(limit == 0 ? pool.concurrency() : limit);
        pool.parallel_for(chunks, limit, [&](std::size_t c, std::size_t p) {
          if (p >= busy.size() || busy[p].fetch_add(1) != 0) ++bad;
          if (c % 9 == 0) {
            std::atomic<int> inner{0};
            pool.parallel_for(3, 0, [&](std::size_t, std::size_t) { ++inner; });
            if (inner != 3) ++bad;
          }
          hits[c].fetch_add(1);
          if (p < busy.size()) busy[p].fetch_sub(1);
        });
        for (auto& h : hits)
          if (h.load() != 1) ++bad;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace velmora::common

// A throw on any thread of a loop reaches its caller, after every call under
// way has returned, from a posted loop and a queued one alike; the pool goes
// on serving loops.
namespace velmora::common {
namespace {

TEST(CpuPool, AThrowInALoopReachesItsCallerAndThePoolGoesOn) {
  CpuPool pool(3);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> callers;  // two at once: one loop posted, one queued
    std::atomic<int> caught{0};
    for (int c = 0; c < 2; ++c) {
      callers.emplace_back([&] {
        try {
          pool.parallel_for(64, 0, [](std::size_t i) {
            if (i == 37) throw std::runtime_error("index 37");
          });
        } catch (const std::runtime_error& e) {
          if (std::string(e.what()) == "index 37") ++caught;
        }
      });
    }
    for (auto& t : callers) t.join();
    ASSERT_EQ(caught.load(), 2) << "round " << round;
  }
  std::atomic<std::size_t> sum{0};
  pool.parallel_for(100, 0, [&](std::size_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 4950u);
}

}  // namespace
}  // namespace velmora::common
