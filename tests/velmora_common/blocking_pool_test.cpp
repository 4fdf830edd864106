// The pool for blocking work: its bound, the order of jobs beyond it, and
// idle threads ending.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/waiting.hpp"
#include "velmora_common/blocking_pool.hpp"

namespace velmora::common {
namespace {

using test_support::eventually;
using test_support::Gate;

TEST(BlockingPool, JobsBeyondTheBoundWaitInOrder) {
  BlockingPool pool(2, std::chrono::milliseconds(10));
  Gate release_first;
  Gate release_second;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  pool.submit([&] {
    ++running;
    release_first.wait();
    --running;
  });
  pool.submit([&] {
    ++running;
    release_second.wait();
    --running;
  });
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  for (int i = 0; i < 6; ++i) {
    pool.submit([&, i] {
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
  }
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(pool.queued(), 6u);
  // With one thread freed the queue drains through it alone, so the order it
  // runs them in is the queue's own.
  release_first.open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(order_mutex);
    return order.size() == 6;
  }));
  release_second.open();
  // The pool's threads outlive this frame: no job may still be at a gate.
  ASSERT_TRUE(eventually([&] { return running == 0; }));
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A job that throws is logged; its thread goes on with the next job.
TEST(BlockingPool, AJobThatThrowsLeavesThePoolWorking) {
  test_support::ScopedLogCapture capture;
  BlockingPool pool(1, std::chrono::seconds(60));
  Gate done;
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.submit([&] { done.open(); });
  done.wait();
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_TRUE(capture->saw(log::Level::Error, "a pool job failed"));
}

TEST(BlockingPool, IdleThreadsEndAndNewWorkStartsThemAgain) {
  BlockingPool pool(8, std::chrono::milliseconds(20));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Gate release;
    std::atomic<int> running{0};
    for (int i = 0; i < 8; ++i) {
      pool.submit([&] {
        ++running;
        release.wait();
      });
    }
    ASSERT_TRUE(eventually([&] { return running == 8; }));
    EXPECT_EQ(pool.threads(), 8u);
    release.open();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  }
}

// The submitter wakes a few idle threads and the woken ones wake the rest: a
// burst given to idle threads (the second round; the first starts them)
// still runs on every one of them, and starts no thread beside them.
TEST(BlockingPool, ABurstGivenToIdleThreadsRunsOnAllOfThem) {
  constexpr int kThreads = 40;  // more than the submitter wakes itself
  BlockingPool pool(kThreads, std::chrono::seconds(60));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Gate release;
    std::atomic<int> running{0};
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < kThreads; ++i) {
      jobs.push_back([&] {
        ++running;
        release.wait();
        --running;
      });
    }
    pool.submit_all(std::move(jobs));
    ASSERT_TRUE(eventually([&] { return running == kThreads; }));
    EXPECT_EQ(pool.threads(), static_cast<std::size_t>(kThreads));
    release.open();
    ASSERT_TRUE(eventually([&] { return running == 0; }));
  }
}

}  // namespace
}  // namespace velmora::common
