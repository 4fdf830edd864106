/*
 * Drives the telemetry functions against a scripted local HTTP service and checks the request
 * bodies, the headers, the log lines and the marker file. The code under test takes its key, base
 * address and root folder from environment variables, so the fixture sets these first and tests
 * then change single ones. An update leaves a marker through record_pending_update; the next start
 * reads it in report_pending_update, sends success or failure, removes it and then reports online.
 * Sending is best effort: a failure ends in a log line, not in a retry or an error to the caller.
 */
#include "velmora_update/telemetry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/loopback_http.hpp"
#include "support/log_capture.hpp"
#include "test_support.hpp"
#include "velmora_update/build_info.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using test_support::ScopedLogCapture;

// A fake cloud API, the root folder and the settings that point at them.
class Telemetry : public ::testing::Test {
 protected:
  // The route answers 204, so a test that arranges nothing else sees its event accepted. The base
  // has no trailing slash, because the event path is appended to it as it stands.
  void SetUp() override {
    cloud.route("/api/telemetry/event", 204, "");
    env.set("VELMORA_API_KEY", "test-key-123")
        .set("VELMORA_API_URL", cloud.base())
        .set("VELMORA_ROOT", root.path().string());
  }
  // Runs after each test of the fixture, so a new log line that prints the API key fails whichever
  // test triggers it.
  void TearDown() override {
    for (const auto& line : logs->lines()) EXPECT_EQ(line.find("test-key-123"), std::string::npos) << line;
  }
  // The counter shows whether the sender asked for the id at all. The returned function captures
  // this and must not outlive the fixture.
  MachineIdSource machine_id() {
    return [this] {
      ++machine_id_calls;
      return std::string("machine-1");
    };
  }
  // Covers the requests since the start of the test, not since the last call, so tests that send
  // in a loop must skip the ones they have already checked. A body that is not JSON throws and
  // fails the test.
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& s : cloud.seen()) out.push_back(nlohmann::json::parse(s.body));
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& b : bodies()) out.push_back(b["kind"]);
    return out;
  }
  fs::path marker() const { return root.path() / "update-state.json"; }

  FakeService cloud;
  testing::TempDir root;
  testing::ScopedEnv env;
  ScopedLogCapture logs;
  int machine_id_calls = 0;
};

// An unset field is written as null and an empty string as "", so the receiver can tell the two
// apart. Keys come in alphabetical order, and the comparison is on the exact text, so a changed
// order or added space fails.
TEST_F(Telemetry, BodyHasAllSixKeysInByteOrder) {
  EXPECT_EQ(
      build_telemetry_body({.kind = "online", .to_version = "0.1.2", .target_triple = kTargetTriple}, "m-1"),
      R"({"error":null,"from_version":null,"kind":"online","machine_id":"m-1","target_triple":"x86_64-unknown-linux-gnu","to_version":"0.1.2"})");
  EXPECT_EQ(
      build_telemetry_body({.kind = "apply_failure", .from_version = "", .to_version = "", .error = "a \"b\""}, ""),
      R"({"error":"a \"b\"","from_version":"","kind":"apply_failure","machine_id":"","target_triple":null,"to_version":""})");
}

TEST_F(Telemetry, SendPostsTheEventWithTheBearerKey) {
  send_telemetry_event({.kind = "online", .to_version = "0.1.2", .target_triple = kTargetTriple}, machine_id());
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/telemetry/event");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer test-key-123");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "velmora-daemon/0.1.2");
  // The expected body comes from the same builder the sender uses; its exact text is pinned by the
  // test above.
  EXPECT_EQ(seen[0].body, build_telemetry_body(
                              {.kind = "online", .to_version = "0.1.2", .target_triple = kTargetTriple}, "machine-1"));
  EXPECT_EQ(logs->find("DEBUG"), "DEBUG velmora_daemon::telemetry: telemetry event accepted kind=online status=204");
}

TEST_F(Telemetry, NoUsableKeySendsNothingAndSaysNothing) {
  // An unset key and an empty one must behave alike.
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.put("VELMORA_API_KEY", key);
    send_telemetry_event({.kind = "online"}, machine_id());
  }
  EXPECT_TRUE(cloud.seen().empty());
  // The key is checked before the machine id is fetched, so a machine without a key does no
  // needless work.
  EXPECT_EQ(machine_id_calls, 0);
  EXPECT_TRUE(logs->lines().empty());
}

TEST_F(Telemetry, AnswersAndFailuresAreLoggedNotRetried) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string line;
    std::size_t requests;
  };
  // Order matters here. The 401 route stays in place for the later rows, yet the trailing slash
  // row gets 404, because its path starts with two slashes and matches no route. The last three
  // rows fail before any request reaches the service, so they expect 0 new requests.
  const std::vector<Row> rows = {
      {"500", [&] { cloud.route("/api/telemetry/event", 500, "oops"); },
       "DEBUG velmora_daemon::telemetry: telemetry event rejected kind=online status=500", 1},
      {"401", [&] { cloud.route("/api/telemetry/event", 401, ""); },
       "DEBUG velmora_daemon::telemetry: telemetry event rejected kind=online status=401", 1},
      {"trailing slash doubles it", [&] { env.set("VELMORA_API_URL", cloud.base() + "/"); },
       "DEBUG velmora_daemon::telemetry: telemetry event rejected kind=online status=404", 1},
      {"closed port", [&] { env.set("VELMORA_API_URL", "http://127.0.0.1:1"); },
       "DEBUG velmora_daemon::telemetry: telemetry event send failed; dropped error=", 0},
      {"empty base", [&] { env.set("VELMORA_API_URL", ""); },
       "DEBUG velmora_daemon::telemetry: telemetry event send failed; dropped error=", 0},
      {"plain http elsewhere", [&] { env.set("VELMORA_API_URL", "http://203.0.113.9"); },
       "WARN velmora_daemon::telemetry: telemetry event not sent: the API key goes only over https or to a loopback "
       "host error=",
       0},
  };
  std::size_t before = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes the address a previous row may have set; routes are not reset.
    env.set("VELMORA_API_URL", cloud.base());
    row.arrange();
    ScopedLogCapture fresh;
    send_telemetry_event({.kind = "online"}, machine_id());
    // Only the start is compared, since the text after error= depends on the failure.
    EXPECT_TRUE(fresh->lines().at(0).starts_with(row.line)) << fresh->lines().at(0);
    // TearDown looks at the fixture's own capture, so the lines held by this one are checked here.
    for (const auto& l : fresh->lines()) EXPECT_EQ(l.find("test-key-123"), std::string::npos) << l;
    // An exact count shows that a 500 or 401 is not tried again: one send adds one request.
    EXPECT_EQ(cloud.seen().size(), before + row.requests);
    before = cloud.seen().size();
  }
  // The rows after the trailing slash one add no request, so its request is still the last one
  // seen.
  EXPECT_EQ(cloud.seen().back().path, "//api/telemetry/event");
}

// The body is not read: one that breaks off after the head leaves the
// status to decide, as for any other reply.
TEST_F(Telemetry, AReplyWhoseBodyBreaksOffIsJudgedByItsStatus) {
  const std::pair<std::string, std::string> rows[] = {
      {"200 OK", "DEBUG velmora_daemon::telemetry: telemetry event accepted kind=online status=200"},
      {"500 Internal Server Error", "DEBUG velmora_daemon::telemetry: telemetry event rejected kind=online status=500"},
  };
  for (const auto& [status_line, line] : rows) {
    SCOPED_TRACE(status_line);
    // Each row gets its own server, which sends a head and then a body shorter than announced.
    test_support::LoopbackHttpServer service(test_support::raw_reply(test_support::short_body_reply(status_line)));
    env.set("VELMORA_API_URL", service.base());
    ScopedLogCapture fresh;
    send_telemetry_event({.kind = "online"}, machine_id());
    EXPECT_EQ(fresh->lines().at(0), line);
    // One connection means the broken body did not lead to a second attempt.
    EXPECT_EQ(service.connections(), 1u);
  }
}

TEST_F(Telemetry, RecordWritesTheMarkerCreatingTheRoot) {
  // Neither a nor b exists yet, so the call has to create both levels.
  env.set("VELMORA_ROOT", (root.path() / "a" / "b").string());
  record_pending_update("0.1.2", "0.2.0");
  auto j = nlohmann::json::parse(testing::read_bytes(root.path() / "a" / "b" / "update-state.json"));
  // The time differs on each run, so it is read back from the file and put into the expected text,
  // which then fixes the member order and the absence of spaces.
  auto ts = j["ts"].get<std::uint64_t>();
  EXPECT_GT(ts, 1700000000u);
  EXPECT_EQ(testing::read_bytes(root.path() / "a" / "b" / "update-state.json"),
            R"({"from":"0.1.2","to":"0.2.0","ts":)" + std::to_string(ts) + "}");
}

TEST_F(Telemetry, RecordWithoutABaseDirectoryWarns) {
  // All four are cleared so that no fallback can supply a folder from the machine running the
  // test.
  env.unset("VELMORA_ROOT").unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  record_pending_update("0.1.2", "0.2.0");
  EXPECT_EQ(logs->find("WARN"),
            "WARN velmora_daemon::telemetry: could not resolve update-state path; pending update not recorded");
}

TEST_F(Telemetry, StartUpReportSettlesTheMarkerThenSaysOnline) {
  struct Row {
    std::string name;
    std::optional<std::string> marker;
    std::vector<std::string> kinds;
    nlohmann::json first;  // the marker's event, when there is one
  };
  using nlohmann::json;
  // The running version is 0.1.2, and the marker's "to" value is compared with it: 0.1.1 to 0.1.2
  // is a success, 0.1.2 to 0.2.0 a failure. Valid JSON without usable members reads as two empty
  // strings; an empty "to" differs from 0.1.2, so it counts as a failed update. Text that is not
  // JSON produces no apply event.
  const std::vector<Row> rows = {
      {"no marker", std::nullopt, {"online"}, {}},
      {"not JSON", "{oops", {"online"}, {}},
      {"installed version runs",
       R"({"from":"0.1.1","to":"0.1.2","ts":5})",
       {"apply_success", "online"},
       {{"error", nullptr}, {"from_version", "0.1.1"}, {"to_version", "0.1.2"}}},
      {"other version runs",
       R"({"from":"0.1.2","to":"0.2.0","ts":5})",
       {"apply_failure", "online"},
       {{"error", "version unchanged after update"}, {"from_version", "0.1.2"}, {"to_version", "0.2.0"}}},
      {"empty array",
       "[]",
       {"apply_failure", "online"},
       {{"error", "version unchanged after update"}, {"from_version", ""}, {"to_version", ""}}},
      {"members of other types",
       R"({"from":1,"to":null})",
       {"apply_failure", "online"},
       {{"error", "version unchanged after update"}, {"from_version", ""}, {"to_version", ""}}},
  };
  std::size_t before = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedLogCapture fresh;
    if (row.marker) testing::write_bytes(marker(), *row.marker);
    report_pending_update(machine_id());
    // The marker must go in every case, even when unreadable, or the same update would be reported
    // again at the next start.
    EXPECT_FALSE(fs::exists(marker()));
    auto all = bodies();
    // Keeps only this row's events. If earlier rows sent 2 in total, before is 2 and the slice
    // starts at index 2.
    std::vector<json> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    before = all.size();
    ASSERT_EQ(sent.size(), row.kinds.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["kind"], row.kinds[i]);
      EXPECT_EQ(sent[i]["target_triple"], kTargetTriple);
      EXPECT_EQ(sent[i]["machine_id"], "machine-1");
    }
    if (!row.first.is_null()) {
      for (const auto& [k, v] : row.first.items()) EXPECT_EQ(sent[0][k], v) << k;
    }
    // The online event comes last and carries the running version, with nothing taken from the
    // marker.
    EXPECT_EQ(sent.back()["from_version"], nullptr);
    EXPECT_EQ(sent.back()["to_version"], "0.1.2");
    EXPECT_EQ(sent.back()["error"], nullptr);
    const bool warned =
        fresh->find("WARN velmora_daemon::telemetry: could not parse update-state; clearing marker error=") != "";
    // Wrong member types and an empty array are tolerated silently; only a parse error warns.
    EXPECT_EQ(warned, row.name == "not JSON");
  }
}

// Clearing does not depend on sending. Without a key the outcome is dropped, not kept for a later
// start that has one.
TEST_F(Telemetry, StartUpReportWithoutKeyStillClearsTheMarker) {
  env.unset("VELMORA_API_KEY");
  testing::write_bytes(marker(), R"({"from":"0.1.1","to":"0.1.2","ts":1})");
  report_pending_update(machine_id());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(cloud.seen().empty());
}

}  // namespace
}  // namespace velmora::update
