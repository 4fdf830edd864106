/*
 * Runs the auto-update loop in real threads against a fake server and checks its settings, timing,
 * modes and stop, then tests the interval timer on its own. The fixture directs the loop to a
 * temporary root and to the fake through environment variables. A test starts the loop in a
 * std::jthread, waits for a log line or a request that proves progress, and leaves the block; the
 * thread's destructor asks for the stop and joins, so checks after the block see a finished loop.
 */
#include "velmora_daemon/background/auto_update_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "velmora_daemon/background/background_tasks.hpp"
#include "velmora_daemon/background/fake_cloud.hpp"
#include "velmora_daemon/background/interval_timer.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::daemon::background {
namespace {

namespace fs = std::filesystem;
using fakes::FakeCloud;
using test_support::ScopedLogCapture;
using Opt = std::optional<std::string>;
using nlohmann::json;
using namespace std::chrono_literals;

// The version goes in exactly as given, so a test can pass a leading "v". The tarball's name is
// the path that StopEndsADownloadInFlight routes.
std::string manifest(const std::string& version) {
  return json{
      {"version", version},
      {"git_sha", "abc"},
      {"targets",
       {{"x86_64-unknown-linux-gnu", {{"tarball", "r.tar.gz"}, {"sig", "r.sig"}, {"sha256", "00"}, {"size", 1}}}}}}
      .dump();
}

TEST(AutoUpdateLoopStart, ModeAndIntervalAreReadOnceAndLogged) {
  struct Row {
    Opt mode, secs;
    std::optional<std::string> info;  // absent: mode off, only the DEBUG line
  };
  // One leading plus sign is accepted. Zero, a negative number, a trailing letter and a number too
  // large for 64 bits all fall back to 3600 seconds.
  const Row rows[] = {
      {std::nullopt, std::nullopt, "auto-update loop started (mode=apply, every 3600s)"},
      {" Check ", "+60", "auto-update loop started (mode=check, every 60s)"},
      {"apply", "0", "auto-update loop started (mode=apply, every 3600s)"},
      {"check", "-5", "auto-update loop started (mode=check, every 3600s)"},
      {std::nullopt, "60s", "auto-update loop started (mode=apply, every 3600s)"},
      {std::nullopt, "123456789012345678901", "auto-update loop started (mode=apply, every 3600s)"},
      {"OFF", "60", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.info.value_or("off"));
    velmora::testing::ScopedEnv env;
    env.put("VELMORA_AUTO_UPDATE", row.mode).put("VELMORA_AUTOUPDATE_SECS", row.secs);
    ScopedLogCapture logs;
    auto settings = auto_update_loop_start();
    auto events = logs->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "velmora_daemon");
    EXPECT_TRUE(events[0].fields.empty());
    if (!row.info) {
      EXPECT_FALSE(settings.has_value());
      EXPECT_EQ(events[0].level, log::Level::Debug);
      EXPECT_EQ(events[0].message, "auto-update disabled (VELMORA_AUTO_UPDATE=off)");
      continue;
    }
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].message, *row.info);
    // The "OFF" row has already left by continue, so a set value other than "apply" can only be "
    // Check " or "check" here.
    EXPECT_EQ(settings->mode, row.mode && *row.mode != "apply" ? AutoUpdateMode::Check : AutoUpdateMode::Apply);
    EXPECT_EQ(settings->interval, row.secs == "+60" ? 60s : 3600s);
  }
}

class AutoUpdateLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is unset so that one from the surrounding environment plays no part; the check-mode
    // test sets its own, with the API address.
    env_.set("VELMORA_ROOT", root_.string()).set("VELMORA_UPDATE_URL", channel_.base()).unset("VELMORA_API_KEY");
  }

  std::size_t manifest_fetches() const {
    std::size_t n = 0;
    for (const auto& s : channel_.seen()) n += s.target == "/latest.json";
    return n;
  }

  // Declared before the loops the tests start, so it outlives them.
  velmora::testing::ScopedEnv env_;
  FakeCloud channel_;
  test_support::TempDir tmp_{"aul"};
  // A reference into tmp_, which therefore has to be declared first.
  const fs::path& root_ = tmp_.path();
};

TEST_F(AutoUpdateLoop, FirstAttemptAtOnceThenOnePerInterval) {
  // This version must not be newer than the running build, or the loop would try to apply it;
  // 0.2.0 in the tests below must be newer.
  channel_.route("/latest.json", {.status = 200, .body = manifest("0.1.2")});
  ScopedLogCapture logs;
  {
    // With an hour between attempts, only the immediate first tick can run one.
    std::jthread loop([](std::stop_token stop) { auto_update_loop(stop, {AutoUpdateMode::Apply, 1h}); });
    ASSERT_TRUE(logs->wait_for("up to date; no auto-update needed", 1));
  }
  EXPECT_EQ(manifest_fetches(), 1u);

  {
    std::jthread loop([](std::stop_token stop) { auto_update_loop(stop, {AutoUpdateMode::Apply, 5ms}); });
    ASSERT_TRUE(logs->wait_for("up to date; no auto-update needed", 4));
  }
  EXPECT_GE(manifest_fetches(), 4u);
  for (const auto& e : logs->events()) {
    if (e.message != "up to date; no auto-update needed") continue;
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.target, "velmora_daemon::autoupdate");
  }
}

TEST_F(AutoUpdateLoop, FailedChecksDoNotEndTheLoop) {
  ScopedLogCapture logs;  // the channel answers 404 to everything
  std::jthread loop([](std::stop_token stop) { auto_update_loop(stop, {AutoUpdateMode::Apply, 5ms}); });
  // The third message can only come from a loop that went on after two failures.
  EXPECT_TRUE(logs->wait_for("auto-update check failed; will retry next tick", 3));
}

TEST_F(AutoUpdateLoop, CheckModeReportsWithTheStoredMachineIdAndDownloadsNothing) {
  // The newline is not part of the id: the event below carries "mid-from-file" alone.
  std::ofstream(root_ / "machine-id") << "mid-from-file\n";
  // The leading "v" is dropped, as both the log line and to_version say 0.2.0.
  channel_.route("/latest.json", {.status = 200, .body = manifest("v0.2.0")});
  channel_.route("/api/telemetry/event", {.status = 204});
  env_.set("VELMORA_API_KEY", "k").set("VELMORA_API_URL", channel_.base());
  ScopedLogCapture logs;
  {
    std::jthread loop([](std::stop_token stop) { auto_update_loop(stop, {AutoUpdateMode::Check, 1h}); });
    ASSERT_TRUE(logs->wait_for("update 0.2.0 available; VELMORA_AUTO_UPDATE=check so not applying", 1));
  }
  auto seen = channel_.seen();
  // The loop has been joined, so this is the full list: the manifest, then the event. A download
  // would be a third request.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/latest.json");
  EXPECT_EQ(seen[1].target, "/api/telemetry/event");
  json event = json::parse(seen[1].body);
  EXPECT_EQ(event["kind"], "update_detected");
  EXPECT_EQ(event["machine_id"], "mid-from-file");
  EXPECT_EQ(event["to_version"], "0.2.0");
  EXPECT_EQ(event["target_triple"], "x86_64-unknown-linux-gnu");
}

TEST_F(AutoUpdateLoop, StopEndsADownloadInFlight) {
  channel_.route("/latest.json", {.status = 200, .body = manifest("0.2.0")});
  // The held response keeps the download unfinished, so the loop can only end by giving it up.
  channel_.route("/r.tar.gz", {.status = 200, .body = "tarball", .content_type = "application/gzip", .hold = true});
  ScopedLogCapture logs;
  {
    std::jthread loop([](std::stop_token stop) { auto_update_loop(stop, {AutoUpdateMode::Apply, 1h}); });
    // The second request is the tarball's, so the stop arrives while the download is running.
    ASSERT_GE(channel_.wait_for(2).size(), 2u);
  }  // joins only once the held download has been given up
  EXPECT_EQ(channel_.seen().back().target, "/r.tar.gz");
  // report_pending_update() reads this marker to tell how an update ended, so an abandoned
  // download must leave none.
  EXPECT_FALSE(fs::exists(root_ / "update-state.json"));
}

TEST(IntervalTimer, MissedTicksComeAtOnceUntilTheScheduleCatchesUp) {
  const auto now = IntervalTimer::Clock::now();
  // Started three and a half hours ago: the ticks at +0h .. +3h are all due.
  IntervalTimer timer(1h, now - 3h - 30min);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // An empty stop token can never ask for a stop, so these waits can only end by a tick.
    EXPECT_TRUE(timer.wait_next({}));
  }
  // The tick at +4h lies half an hour ahead: only a stop ends the wait.
  bool ticked = true;
  {
    // The block's end asks for the stop and joins, so the result is written before it is read
    // below.
    std::jthread waiter([&](std::stop_token stop) { ticked = timer.wait_next(stop); });
  }
  EXPECT_FALSE(ticked);
}

TEST(IntervalTimer, PeriodsBeyondTheClockTickOnceAndNeverAgain) {
  // The period saturates at the clock's longest duration. Added to the present time it would
  // overflow, so the timer has to treat the second tick as never due.
  IntervalTimer timer(saturating_seconds(UINT64_MAX));
  EXPECT_TRUE(timer.wait_next({}));
  // Starts as true, so the false below can only come from wait_next.
  bool ticked = true;
  {
    std::jthread waiter([&](std::stop_token stop) { ticked = timer.wait_next(stop); });
  }
  EXPECT_FALSE(ticked);
  EXPECT_EQ(saturating_seconds(UINT64_MAX), IntervalTimer::Clock::duration::max());
  EXPECT_EQ(saturating_seconds(3600), std::chrono::duration_cast<IntervalTimer::Clock::duration>(1h));
}

}  // namespace
}  // namespace velmora::daemon::background
