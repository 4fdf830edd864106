/*
 * Runs the heartbeat code against loopback servers and checks the JSON it posts, the settings it
 * takes from the environment, the log lines each kind of reply leads to, and how the loop starts
 * and stops. Tests of a single tick call heartbeat_tick with fixed settings, so its outcome shows
 * only in the recorded requests and the captured logs. Tests of the loop run it on a jthread,
 * whose destructor requests the stop and joins; a loop that ignored the stop would hang the test
 * there. Servers and log captures that a loop uses are declared before its thread, so they outlive
 * it.
 */
#include "velmora_daemon/background/heartbeat.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_daemon/background/background_tasks.hpp"
#include "velmora_daemon/background/fake_cloud.hpp"
#include "velmora_platform/testing_env.hpp"
#include "velmora_update/build_info.hpp"

namespace velmora::daemon::background {
namespace {

namespace fs = std::filesystem;
using fakes::FakeCloud;
using fakes::Reply;
using test_support::ScopedLogCapture;
using Opt = std::optional<std::string>;
using nlohmann::json;

// Several tests search the captured log lines for this text, so a key that reaches the log under
// any field or message is found.
constexpr const char* kSecret = "sk-heartbeat-secret";

std::shared_ptr<const http::HttpTransport> client() {
  // The tick test expects this exact string in the User-Agent header, so the two must change
  // together.
  auto c = http::make_curl_transport({.user_agent = "velmora-daemon/0.1.2"});
  EXPECT_TRUE(c.has_value());
  return *c;
}

// The hour-long default leaves time for nothing but the immediate first tick of a loop; tests that
// need repeated ticks pass a few milliseconds instead.
HeartbeatSettings settings(std::string base, std::chrono::steady_clock::duration interval = std::chrono::hours(1)) {
  return {.api_base_url = std::move(base), .api_key = kSecret, .machine_id = "mid-7", .interval = interval};
}

TEST(HeartbeatPayload, SevenKeysInByteOrderWithNulls) {
  HeartbeatPayload p{.arch = "x86_64",
                     .auto_update_mode = "check",
                     .hostname = std::nullopt,
                     .machine_id = "m",
                     .os = "linux",
                     .started_at = std::nullopt,
                     .version = "0.1.2"};
  // Compared as text, not parsed, because parsing would hide the order of the keys and the
  // spacing.
  EXPECT_EQ(build_heartbeat_body(p),
            R"({"arch":"x86_64","auto_update_mode":"check","hostname":null,"machine_id":"m","os":"linux",)"
            R"("started_at":null,"version":"0.1.2"})");
  // An empty host name and a negative start time are values, not absences: they go out as "" and
  // -5, not as null.
  p.hostname = "";
  p.started_at = -5;
  EXPECT_EQ(json::parse(build_heartbeat_body(p))["hostname"], "");
  EXPECT_EQ(json::parse(build_heartbeat_body(p))["started_at"], -5);
}

TEST(HeartbeatPayload, ReadsModeAndHostNameAtEachTick) {
  struct Row {
    Opt computername, hostname, mode;
    json want_host;
    std::string want_mode;
  };
  // COMPUTERNAME wins over HOSTNAME even when it is set but empty, so the last row sends "" and
  // not linux-box. The mode is trimmed and lower-cased (" OFF " gives off), and an unset or
  // unknown mode falls back to apply.
  const Row rows[] = {
      {"win-box", "linux-box", std::nullopt, "win-box", "apply"},
      {std::nullopt, "linux-box", " OFF ", "linux-box", "off"},
      {std::nullopt, std::nullopt, "check", nullptr, "check"},
      {"", "linux-box", "sometimes", "", "apply"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want_mode);
    velmora::testing::ScopedEnv env;
    env.put("COMPUTERNAME", row.computername).put("HOSTNAME", row.hostname).put("VELMORA_AUTO_UPDATE", row.mode);
    // The payload is built anew after each change of the environment, so a value kept from the
    // first row would fail a later one.
    json body = json::parse(build_heartbeat_body(current_heartbeat_payload("mid")));
    EXPECT_EQ(body["hostname"], row.want_host);
    EXPECT_EQ(body["auto_update_mode"], row.want_mode);
    EXPECT_EQ(body["machine_id"], "mid");
    // These two expectations tie the test to a Linux build for x86_64.
    EXPECT_EQ(body["os"], "linux");
    EXPECT_EQ(body["arch"], "x86_64");
    EXPECT_EQ(body["version"], "0.1.2");
    // The start time differs from run to run, so it is compared with what process_started_at()
    // reports, and with null where that has no value.
    auto started = process_started_at();
    EXPECT_EQ(body["started_at"], started ? json(*started) : json(nullptr));
  }
}

TEST(HeartbeatStart, NeedsAKeyAndLogsIntervalAndMachineIdButNeverTheKey) {
  const test_support::TempDir tmp("hb");
  const fs::path root = tmp / "root";
  velmora::testing::ScopedEnv env;
  env.set("VELMORA_ROOT", root.string());
  // An unset key and an empty one both turn the heartbeat off, without a log line.
  for (const Opt& key : {Opt(), Opt("")}) {
    SCOPED_TRACE(key.value_or("<unset>"));
    ScopedLogCapture logs;
    env.put("VELMORA_API_KEY", key);
    EXPECT_FALSE(heartbeat_start().has_value());
    EXPECT_TRUE(logs->events().empty());
    EXPECT_FALSE(fs::exists(root / "machine-id"));  // nothing reads or writes it without a key
  }

  struct Row {
    Opt secs, base;
    std::uint64_t want_secs;
  };
  // A leading plus sign is accepted, so "+30" gives 30. Zero and " 30" fall back to 600: the
  // number is not trimmed, unlike the update mode.
  const Row rows[] = {
      {"+30", "http://127.0.0.1:9", 30},
      {"0", "", 600},  // an empty base is used as it is
      {" 30", std::nullopt, 600},
  };
  env.set("VELMORA_API_KEY", kSecret);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.secs.value_or("<unset>"));
    ScopedLogCapture logs;
    env.put("VELMORA_HEARTBEAT_SECS", row.secs).put("VELMORA_API_URL", row.base);
    auto s = heartbeat_start();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->api_key, kSecret);
    EXPECT_EQ(s->interval, std::chrono::seconds(row.want_secs));
    // Only an unset VELMORA_API_URL selects the built-in base; value_or keeps the empty string of
    // the second row.
    EXPECT_EQ(s->api_base_url, row.base.value_or(std::string(update::builtin_api_base())));
    // The rows share one root, so the first creates the file and the later ones must return the id
    // already in it. A failed read gives "", which cannot equal an id followed by a newline.
    EXPECT_EQ(common::read_file(root / "machine-id").value_or(""), s->machine_id + "\n");
    auto lines = logs->matching(log::Level::Info, "starting heartbeat loop");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "velmora_daemon");
    EXPECT_EQ(lines[0].field("interval_secs"), std::to_string(row.want_secs));
    EXPECT_EQ(lines[0].field("machine_id"), s->machine_id);
    for (const auto& line : logs->lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

TEST(HeartbeatTick, PostsThePayloadAndJudgesOnlyTheStatus) {
  struct Row {
    int status;
    std::string body;
    std::optional<std::string> warning;  // absent: DEBUG "heartbeat accepted"
  };
  // The warning is made from the status alone: neither the JSON error of the 401 nor the 300
  // characters of the 500 appear in it. 599 has no standard reason phrase and gets a placeholder.
  const Row rows[] = {
      {204, "", std::nullopt},
      {200, "not json at all", std::nullopt},
      {401, R"({"error":"bad key"})", "heartbeat rejected: HTTP 401 Unauthorized"},
      {500, std::string(300, 'x'), "heartbeat rejected: HTTP 500 Internal Server Error"},
      {503, "", "heartbeat rejected: HTTP 503 Service Unavailable"},
      {599, "", "heartbeat rejected: HTTP 599 <unknown status code>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // A new server for each row keeps the count of requests below at one per tick.
    FakeCloud cloud;
    cloud.answer({.status = row.status, .body = row.body});
    ScopedLogCapture logs;
    heartbeat_tick(*client(), settings(cloud.base()), {});
    auto seen = cloud.seen();
    // One request even for the 500 and 503 replies: a tick does not retry by itself, the next tick
    // does.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/heartbeat");
    EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kSecret);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "velmora-daemon/0.1.2");
    json body = json::parse(seen[0].body);
    EXPECT_EQ(body["machine_id"], "mid-7");
    // Counts the keys, so one added to the payload fails here even if no other check mentions it.
    EXPECT_EQ(body.size(), 7u);
    if (row.warning) {
      auto w = logs->matching(log::Level::Warn, "heartbeat tick failed; will retry");
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].target, "velmora_daemon::heartbeat");
      EXPECT_EQ(w[0].field("error"), *row.warning);
    } else {
      auto d = logs->matching(log::Level::Debug, "heartbeat accepted");
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0].field("status"), std::to_string(row.status));
    }
    for (const auto& line : logs->lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

// The body is never read: one that breaks off after the head is judged by
// the status alone, like any other reply.
TEST(HeartbeatTick, ARepliedStatusCountsEvenWhenTheBodyBreaksOff) {
  struct Row {
    std::string status_line;
    std::optional<std::string> warning;  // absent: DEBUG "heartbeat accepted"
  };
  const Row rows[] = {
      {"200 OK", std::nullopt},
      {"503 Service Unavailable", "heartbeat rejected: HTTP 503 Service Unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status_line);
    test_support::LoopbackHttpServer service(test_support::raw_reply(test_support::short_body_reply(row.status_line)));
    ScopedLogCapture logs;
    heartbeat_tick(*client(), settings(service.base()), {});
    // A single connection shows that the broken-off body does not cause a second attempt either.
    EXPECT_EQ(service.connections(), 1u);
    if (row.warning) {
      auto w = logs->matching(log::Level::Warn, "heartbeat tick failed; will retry");
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].field("error"), *row.warning);
    } else {
      EXPECT_EQ(logs->matching(log::Level::Debug, "heartbeat accepted").size(), 1u);
      EXPECT_TRUE(logs->matching(log::Level::Warn, "heartbeat tick failed; will retry").empty());
    }
  }
}

// The path starts with its own slash, so a base that ends in one gives a doubled slash in the
// target.
TEST(HeartbeatTick, BaseIsConcatenatedAsItStands) {
  FakeCloud cloud;
  cloud.answer({.status = 204});
  heartbeat_tick(*client(), settings(cloud.base() + "/"), {});
  ASSERT_EQ(cloud.seen().size(), 1u);
  EXPECT_EQ(cloud.seen()[0].target, "//api/heartbeat");
}

TEST(HeartbeatTick, TransportFailuresAndRefusedKeysWarnWithoutTheKey) {
  struct Row {
    const char* name;
    std::string base;
    std::string error_has;
  };
  // The first row fails on connecting, the second on a refusal to send the key. The fake servers
  // receive the same key over the loopback, so it is the foreign host that makes the difference.
  const Row rows[] = {
      {"nothing listens", test_support::closed_loopback_base(), "127.0.0.1"},
      {"plain http to another host", "http://192.0.2.1", "refusing to send the secret header Authorization"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedLogCapture logs;
    heartbeat_tick(*client(), settings(row.base), {});
    auto w = logs->matching(log::Level::Warn, "heartbeat tick failed; will retry");
    ASSERT_EQ(w.size(), 1u);
    // The placeholder makes a missing error field fail the search below with a readable message.
    const auto error = w[0].field("error").value_or("<absent>");
    EXPECT_NE(error.find(row.error_has), std::string::npos) << error;
    for (const auto& line : logs->lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

TEST(HeartbeatLoop, FirstTickAtOnceThenOnePerInterval) {
  FakeCloud cloud;
  cloud.answer({.status = 204});
  {
    // An hour-long interval: the first heartbeat can only come from the
    // immediate first tick.
    std::jthread loop([&](std::stop_token stop) { heartbeat_loop(stop, settings(cloud.base())); });
    EXPECT_EQ(cloud.wait_for(1).size(), 1u);
  }  // the stop ends the hour-long wait
  // Counted again after the join, when no tick can still be running.
  EXPECT_EQ(cloud.seen().size(), 1u);

  FakeCloud failing;
  failing.answer({.status = 500});
  ScopedLogCapture logs;
  {
    std::jthread loop(
        [&](std::stop_token stop) { heartbeat_loop(stop, settings(failing.base(), std::chrono::milliseconds(5))); });
    // A failed tick does not end the loop.
    EXPECT_TRUE(logs->wait_for("heartbeat tick failed; will retry", 3));
  }
  // At least three, not exactly: further ticks may run between the third warning and the stop.
  EXPECT_GE(failing.seen().size(), 3u);
}

TEST(HeartbeatLoop, RefusedKeyIsLoggedAtEveryTickAndTheLoopGoesOn) {
  ScopedLogCapture logs;
  // Declared after the log capture, so it is joined first and no tick logs into a capture that is
  // gone.
  std::jthread loop(
      [](std::stop_token stop) { heartbeat_loop(stop, settings("http://192.0.2.1", std::chrono::milliseconds(5))); });
  EXPECT_TRUE(logs->wait_for("heartbeat tick failed; will retry", 2));
}

TEST(HeartbeatLoop, StopEndsARequestInFlight) {
  FakeCloud cloud;
  // release() is not called in this test, so the stop alone can end the request. The server's
  // handler stays blocked until the destructor of the fake sets closing_.
  cloud.answer({.status = 204, .hold = true});
  ScopedLogCapture logs;
  {
    std::jthread loop([&](std::stop_token stop) { heartbeat_loop(stop, settings(cloud.base())); });
    // Waiting for the arrival makes sure the stop meets a request in flight and not a loop that
    // has yet to send one.
    ASSERT_EQ(cloud.wait_for(1).size(), 1u);
  }  // joins only once the held request has been given up
  // A request given up because of the stop counts as neither a failure nor a success, so a normal
  // shutdown leaves no warning.
  EXPECT_TRUE(logs->matching(log::Level::Warn, "heartbeat tick failed; will retry").empty());
  EXPECT_TRUE(logs->matching(log::Level::Debug, "heartbeat accepted").empty());
}

}  // namespace
}  // namespace velmora::daemon::background
