// The layer threads: bounded, and never left running work nobody waits for
// when no thread had taken it.
#include "velmora_compose/internal/layer_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "velmora_compose/layer.hpp"

namespace velmora::compose {
namespace {

using internal::kLayerThreads;
using internal::LayerTask;

LayerResult<int> one(int v) { return std::vector<int>{v}; }
ComposeError failed(std::string what) { return ComposeError::other(std::move(what)); }

// Blocking operations that hold every layer thread of the process until
// release().
class EveryThreadHeld {
 public:
  // Returns only once kLayerThreads operations are inside their work at the same moment, so
  // whatever is started afterwards has to queue. Waiting for the starts matters: start() alone
  // does not show that a thread has taken the work.
  explicit EveryThreadHeld(const SteadyNow& now) : now_(now) {
    for (std::size_t i = 0; i < kLayerThreads; ++i) {
      ops_.push_back(LayerOp<int>::blocking(
          [state = state_](std::stop_token) {
            state->started.count_down();
            state->open.wait();
            return one(0);
          },
          failed));
      ops_.back().start(now_);
    }
    state_->started.wait();
  }
  // Opens the latch even when a failed assertion leaves the test early, so the layer threads are
  // not left blocked for later tests.
  ~EveryThreadHeld() { release(); }
  void release() {
    // A second call has to do nothing, because counting a latch down below zero is undefined and
    // the destructor calls this again after an explicit release().
    if (released_) return;
    released_ = true;
    // The latch opens before the first await, since each operation is blocked on it and could not
    // finish otherwise.
    state_->open.count_down();
    for (auto& op : ops_) EXPECT_TRUE(op.await(now_));
  }

 private:
  struct State {
    std::latch started{static_cast<std::ptrdiff_t>(kLayerThreads)};
    std::latch open{1};
  };
  // Held by reference, so the clock passed in has to outlive this object.
  const SteadyNow& now_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<LayerOp<int>> ops_;
  bool released_ = false;
};

TEST(LayerTask, NeverMoreThreadsThanThePoolsBoundAndEveryTaskRuns) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> ran;
  std::latch open(1);
  {
    // Declared in an inner scope, after everything its tasks capture by reference, so the pool is
    // destroyed before those objects are.
    common::BlockingPool pool(3);
    for (int i = 0; i < 10; ++i) {
      auto task = std::make_shared<LayerTask>([&, i] {
        // Keeps a task's thread occupied while all ten are submitted, which gives the pool every
        // reason to grow past three.
        open.wait();
        std::lock_guard lock(mutex);
        ran.push_back(i);
        cv.notify_all();
      });
      pool.submit([task] { task->run_if_untaken(); });
      EXPECT_LE(pool.threads(), 3u);
    }
    open.count_down();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return ran.size() == 10; });
  }
  // Several threads append in no fixed order, so only the set of numbers can be compared.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Running and giving up exclude each other: whichever comes first returns true, and later attempts
// of either kind return false without touching the counter.
TEST(LayerTask, ATaskRunsAtMostOnceAndNeverOnceGivenUp) {
  int runs = 0;
  LayerTask task([&] { ++runs; });
  EXPECT_TRUE(task.run_if_untaken());
  EXPECT_FALSE(task.run_if_untaken());
  EXPECT_FALSE(task.give_up_if_untaken());
  EXPECT_EQ(runs, 1);
  LayerTask given_up([&] { ++runs; });
  EXPECT_TRUE(given_up.give_up_if_untaken());
  EXPECT_FALSE(given_up.run_if_untaken());
  EXPECT_EQ(runs, 1);
}

// With every layer thread busy, an awaiter that gives up returns at once,
// and neither its work nor that of an operation dropped unawaited ever runs.
TEST(LayerTask, WorkGivenUpBeforeAThreadTookItNeverRuns) {
  const SteadyNow now = system_steady_now();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto after = std::make_shared<std::latch>(1);
  // Captured by reference and written before the latch is counted down, so reading it after the
  // wait is ordered and needs no lock.
  std::thread::id marker_thread;
  {
    EveryThreadHeld held(now);
    std::stop_source stop;
    auto cancelled = LayerOp<int>::blocking(
        [ran](std::stop_token) {
          ++*ran;
          return one(3);
        },
        failed);
    cancelled.start(now, stop.get_token());
    std::thread giver([&] { stop.request_stop(); });
    // No thread is free to take the work, so the stop is the only thing that can end this wait,
    // and it ends it without a result.
    EXPECT_FALSE(cancelled.await(now, stop.get_token()));
    giver.join();
    {
      auto dropped = LayerOp<int>::blocking(
          [ran](std::stop_token) {
            ++*ran;
            return one(4);
          },
          failed);
      dropped.start(now);
    }
    // Queued behind both: once it has run, the threads have passed them.
    auto marker = LayerOp<int>::blocking(
        [after, &marker_thread](std::stop_token) {
          marker_thread = std::this_thread::get_id();
          after->count_down();
          return one(5);
        },
        failed);
    marker.start(now);
    // Has to precede the wait below: the marker cannot run while every thread is held.
    held.release();
    after->wait();
    auto done = marker.await(now);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->first, one(5));
  }
  EXPECT_EQ(ran->load(), 0);
  EXPECT_NE(marker_thread, std::this_thread::get_id()) << "blocking work runs on a layer thread";
  EXPECT_LE(internal::layer_pool().threads(), kLayerThreads);
}

TEST(LayerTask, WorkUnderWayIsToldTheCompositionGaveUp) {
  const SteadyNow now = system_steady_now();
  std::stop_source stop;
  auto entered = std::make_shared<std::latch>(1);
  auto saw_stop = std::make_shared<std::latch>(1);
  auto op = LayerOp<int>::blocking(
      [entered, saw_stop](std::stop_token token) {
        entered->count_down();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true, so only a stop request on the token ends this wait.
        cv.wait(lock, token, [] { return false; });
        saw_stop->count_down();
        return one(6);
      },
      failed);
  op.start(now, stop.get_token());
  // The stop is requested only after the work has begun; an earlier one could find it still
  // queued, which is the previous test's case.
  entered->wait();
  std::thread giver([&] { stop.request_stop(); });
  // The awaiter returns once the stop comes, with nothing, or with the
  // result when the work ended on the stop first.
  auto done = op.await(now, stop.get_token());
  giver.join();
  // Proves that the running work received the stop, even when await returned first with nothing.
  saw_stop->wait();
  if (done) {
    EXPECT_EQ(done->first, one(6));
  }
}

}  // namespace
}  // namespace velmora::compose
