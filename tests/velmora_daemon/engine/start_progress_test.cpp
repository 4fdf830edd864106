// What a long start says while it runs: a line every interval naming the
// step, or a workspace's re-index with its counts; nothing from a start
// shorter than the interval.
#include "velmora_daemon/engine/start_progress.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "engine_fixture.hpp"
#include "fake_uv.hpp"
#include "support/waiting.hpp"
#include "velmora_daemon/engine/rehydrate.hpp"

namespace velmora::daemon::engine::testing {
namespace {

using namespace std::chrono_literals;

class StartProgressTest : public EngineTest {
 protected:
  std::vector<std::string> progress_lines() const {
    std::vector<std::string> out;
    for (const auto& e : logs_->events())
      if (e.message == "re-indexing workspace" || e.message == "still starting") out.push_back(e.line());
    return out;
  }
  // The first progress line that starts with `head` (the time left out),
  // once one is logged.
  bool logged(const std::string& head) const {
    return test_support::eventually([&] {
      for (const auto& l : progress_lines())
        if (l.starts_with(head)) return true;
      return false;
    });
  }
};

// The worker holds the first call of the second part of 2,048 units: every
// line from then on has the first part read, embedded and written, and the
// second read.
TEST_F(StartProgressTest, ALongReindexSaysHowFarItIs) {
  FakeUvOnPath uv;
  const auto id = workspace_of(5000);
  std::string steps = "ok\n";  // the model check
  for (int i = 0; i < 8; ++i) steps += "ok\n";
  worker_scenario(steps + "hold embed_text");
  Engine engine = open();
  std::stop_source stop;
  StartProgress progress(10ms);
  std::jthread start([&] { (void)rehydrate_and_warm(*engine.state, stop.get_token(), &progress); });
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(worker_dir_ / "held"); }));
  EXPECT_TRUE(logged("INFO velmora_daemon::engine: re-indexing workspace workspace=" + id.to_string() +
                     " nodes=5000 pending=5000 read=4096 embedded=2048 written=2048 secs="))
      << ::testing::PrintToString(progress_lines());
  stop.request_stop();
  start.join();
}

TEST_F(StartProgressTest, AnyOtherStepIsNamed) {
  FakeUvOnPath uv;
  fs::create_directories(workspaces());
  worker_scenario("ok\nhold warm");
  Engine engine = open();
  std::stop_source stop;
  StartProgress progress(10ms);
  std::jthread start([&] { (void)rehydrate_and_warm(*engine.state, stop.get_token(), &progress); });
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(worker_dir_ / "held"); }));
  EXPECT_TRUE(logged("INFO velmora_daemon::engine: still starting step=\"warming the ML worker\" secs="))
      << ::testing::PrintToString(progress_lines());
  stop.request_stop();
  start.join();
}

// The first line comes one interval after the start began: a shorter start
// says nothing more than it did.
TEST_F(StartProgressTest, AStartShorterThanTheIntervalSaysNothingMore) {
  FakeUvOnPath uv;
  (void)workspace_of(3);
  worker_scenario("ok");
  Engine engine = open();
  {
    StartProgress progress(1h);
    progress.step("opening the index");
    ASSERT_TRUE(rehydrate_and_warm(*engine.state, {}, &progress));
  }
  EXPECT_TRUE(logs_->saw(log::Level::Info, "re-indexed workspace"));
  EXPECT_EQ(progress_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::daemon::engine::testing
