/*
 * Runs whole update attempts against two local fake services, one serving the release manifest,
 * tarball and signature, the other recording telemetry, with real files in a temporary folder.
 * SetUp points the environment at the fakes and offers a signed 0.2.0; a test then changes one
 * part, such as a route, the key, the mode or the executable lookup, and calls
 * auto_update_attempt. Results are read from three sides: the telemetry kinds, the captured log
 * lines and the files on disk. The kinds show how far an attempt got: update_detected, then
 * apply_start, then apply_failure if verification or installation failed.
 */
#include "velmora_update/auto_update.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "test_support.hpp"
#include "velmora_common/sha256.hpp"

namespace velmora::update {
namespace {

using common::sha256_hex;

namespace fs = std::filesystem;
using testing::FakeService;
using testing::file;
using test_support::ScopedLogCapture;

// A release channel offering 0.2.0, a cloud API recording telemetry, a root
// folder for the marker and a fake installation holding the running binary.
class Attempt : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.route("/api/telemetry/event", 204, "");
    // The update URL is given with a slash at its end while the routes start with one, so the
    // request path comes out right only if the two are not doubled. The API key is an easily found
    // text because TearDown searches the log for it.
    env.set("VELMORA_API_KEY", "k-secret")
        .set("VELMORA_API_URL", cloud.base())
        .set("VELMORA_UPDATE_URL", channel.base() + "/")
        .set("VELMORA_ROOT", (tmp.path() / "root").string());
    fs::create_directories(bin());
    testing::write_bytes(exe(), "daemon 0.1.2");
    offer(testing::make_tarball(
        {file("velmora-0.2.0/velmora-daemon", "daemon 0.2.0"), file("velmora-0.2.0/velmora", "cli 0.2.0")}));
  }
  void TearDown() override {
    for (const auto& line : logs->lines()) EXPECT_EQ(line.find("k-secret"), std::string::npos) << line;
  }

  // Digest and signature are both computed from the bytes passed in, so whatever is offered passes
  // verification, even if it is no tarball. A later call replaces the release set up earlier. The
  // size member stays 1 for any length, so no test here can rest on it.
  void offer(std::string tarball, std::string triple = std::string(kTargetTriple)) {
    channel.route("/latest.json", 200,
                  R"({"version":"v0.2.0","git_sha":"f00","targets":{")" + triple +
                      R"(":{"tarball":"rel.tar.gz","sig":"rel.sig","sha256":")" + sha256_hex(tarball) +
                      R"(","size":1}}})");
    channel.route("/rel.tar.gz", 200, tarball);
    channel.route("/rel.sig", 200, key.sign(tarball));
  }
  // The public key matches the one offer() signs with. The executable lookup returns the fake
  // daemon, which makes bin() the install folder and keeps the attempt away from the test program
  // itself. The lambda holds this, so a context must not outlive its fixture.
  AttemptContext context() {
    AttemptContext c;
    c.machine_id = [] { return std::string("m-7"); };
    c.updater.public_key = key.public_bytes();
    c.current_exe = [this]() -> std::expected<fs::path, std::string> { return exe(); };
    return c;
  }
  // Takes every request the cloud saw, in order of arrival, so an unexpected one changes the
  // result too. A body that is not JSON throws and fails the test.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& s : cloud.seen()) out.push_back(nlohmann::json::parse(s.body));
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["kind"]);
    return out;
  }
  bool tarball_fetched() const {
    for (const auto& s : channel.seen())
      if (s.path == "/rel.tar.gz") return true;
    return false;
  }
  fs::path bin() const { return tmp.path() / "bin"; }
  fs::path exe() const { return bin() / "velmora-daemon"; }
  fs::path marker() const { return tmp.path() / "root" / "update-state.json"; }
  // An empty result means that no such line was logged; the tests compare with "" for that.
  std::string line(std::string_view prefix) const { return logs->find(prefix); }

  testing::TempDir tmp;
  FakeService channel, cloud;
  testing::TestKey key;
  testing::ScopedEnv env;
  ScopedLogCapture logs;
};

TEST_F(Attempt, ApplyInstallsBothBinariesAndRecordsTheMarker) {
  auto_update_attempt(AutoUpdateMode::Apply, context());
  EXPECT_EQ(testing::read_bytes(exe()), "daemon 0.2.0");
  EXPECT_EQ(testing::read_bytes(bin() / "velmora"), "cli 0.2.0");
  // A successful attempt sends nothing after apply_start; the marker file is what records the
  // change of version.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"update_detected", "apply_start"}));
  for (const auto& e : events()) {
    EXPECT_EQ(e["from_version"], "0.1.2");
    // The manifest says "v0.2.0"; the leading v is gone by the time the version is reported.
    EXPECT_EQ(e["to_version"], "0.2.0");
    EXPECT_EQ(e["target_triple"], "x86_64-unknown-linux-gnu");
    EXPECT_EQ(e["machine_id"], "m-7");
    EXPECT_EQ(e["error"], nullptr);
  }
  EXPECT_EQ(
      line("INFO velmora_daemon::autoupdate: auto-update applied"),
      "INFO velmora_daemon::autoupdate: auto-update applied; restarting daemon to load the new binary version=0.2.0 "
      "installed=[\"velmora-daemon\", \"velmora\"]");
  EXPECT_NE(line("INFO velmora_daemon::autoupdate: update installed; restart the daemon to apply"), "");
  auto m = nlohmann::json::parse(testing::read_bytes(marker()));
  EXPECT_EQ(m["from"], "0.1.2");
  EXPECT_EQ(m["to"], "0.2.0");

  // The process still runs 0.1.2, so the next tick applies the release again.
  fs::remove(marker());
  auto_update_attempt(AutoUpdateMode::Apply, context());
  // The cloud keeps its requests between attempts, so this is two events from the first and two
  // from the second.
  EXPECT_EQ(kinds().size(), 4u);
  // The marker was removed before the second attempt, so finding one shows that it was written
  // anew.
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(Attempt, CheckModeReportsWithoutDownloading) {
  auto_update_attempt(AutoUpdateMode::Check, context());
  EXPECT_EQ(kinds(), std::vector<std::string>{"update_detected"});
  // Only the manifest is needed to detect an update, so the tarball must not be asked for in this
  // mode.
  EXPECT_FALSE(tarball_fetched());
  EXPECT_EQ(line("INFO velmora_daemon::autoupdate:"),
            "INFO velmora_daemon::autoupdate: update 0.2.0 available; VELMORA_AUTO_UPDATE=check so not applying "
            "version=0.2.0");
  EXPECT_EQ(testing::read_bytes(exe()), "daemon 0.1.2");
}

TEST_F(Attempt, QuietEndings) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string line;
  };
  // The rows share one fixture, so their changes add up: the second replaces the manifest of the
  // first, and the third leaves the update URL at an address with no service. A row added after it
  // has to set the URL again.
  const std::vector<Row> rows = {
      {"up to date",
       [this] { channel.route("/latest.json", 200, R"({"version":"0.1.2","git_sha":"a","targets":{}})"); },
       "DEBUG velmora_daemon::autoupdate: up to date; no auto-update needed"},
      {"no artifact for this build",
       [this] { offer(testing::make_tarball({file("velmora", "x")}), "x86_64-pc-windows-gnu"); },
       "WARN velmora_daemon::autoupdate: auto-update check failed; will retry next tick error=no release artifact "
       "found "
       "for target triple x86_64-unknown-linux-gnu"},
      {"channel down", [this] { env.set("VELMORA_UPDATE_URL", "http://127.0.0.1:1"); },
       "WARN velmora_daemon::autoupdate: auto-update check failed; will retry next tick error=network error: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    // A capture per row, so that a line logged for an earlier row can't satisfy a later one; the
    // last two rows expect the same opening words.
    ScopedLogCapture fresh;
    auto_update_attempt(AutoUpdateMode::Apply, context());
    EXPECT_NE(fresh->find(row.line), "") << ::testing::PrintToString(fresh->lines());
  }
  // Checked once for all rows: none of these endings gets as far as telemetry or a download.
  EXPECT_TRUE(cloud.seen().empty());
  EXPECT_FALSE(tarball_fetched());
}

TEST_F(Attempt, UnbuildableUpdaterSkipsTheAttempt) {
  auto ctx = context();
  // This key is refused while the updater is being built, which comes before any request: the
  // channel sees not even a fetch of the manifest.
  ctx.updater.public_key = {2};
  auto_update_attempt(AutoUpdateMode::Apply, ctx);
  EXPECT_TRUE(line("WARN velmora_daemon::autoupdate: could not build updater; skipping auto-update attempt "
                   "error=invalid public key: ")
                  .size() > 0);
  EXPECT_TRUE(channel.seen().empty());
}

TEST_F(Attempt, FailedVerificationReportsApplyFailureAndWritesNothing) {
  testing::TestKey other;
  std::string tarball = testing::make_tarball({file("velmora-daemon", "evil")});
  // The manifest from SetUp stays in place, so these bytes fail its digest as well as the
  // signature. The error expected below is the signature's, which fixes the order of the two
  // checks.
  channel.route("/rel.tar.gz", 200, tarball);
  channel.route("/rel.sig", 200, other.sign(tarball));
  auto_update_attempt(AutoUpdateMode::Apply, context());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"update_detected", "apply_start", "apply_failure"}));
  EXPECT_EQ(events().back()["error"], "signature verification failed: signature error");
  EXPECT_EQ(line("ERROR"),
            "ERROR velmora_daemon::autoupdate: auto-update download or verification failed; not applying "
            "error=signature verification failed: signature error");
  EXPECT_EQ(testing::read_bytes(exe()), "daemon 0.1.2");
  EXPECT_FALSE(fs::exists(bin() / "velmora"));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Attempt, ExecutableProblemsEndWithoutFailureTelemetry) {
  struct Row {
    std::string name;
    std::expected<fs::path, std::string> exe;
    std::string line;
  };
  // A bare file name has an empty parent path, so the second row gives an executable but no folder
  // to install into.
  const std::vector<Row> rows = {
      {"unknown executable", std::unexpected(std::string("No such file or directory")),
       "ERROR velmora_daemon::autoupdate: could not resolve current executable; not applying error=No such file or "
       "directory"},
      {"no parent folder", fs::path("velmora-daemon"),
       "ERROR velmora_daemon::autoupdate: could not resolve install directory from current executable; not applying "
       "exe=\"velmora-daemon\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedLogCapture fresh;
    auto before = cloud.seen().size();
    auto ctx = context();
    ctx.current_exe = [&] { return row.exe; };
    auto_update_attempt(AutoUpdateMode::Apply, ctx);
    EXPECT_EQ(fresh->find("ERROR"), row.line);
    // Exactly two more events, update_detected and apply_start, with no apply_failure. The total
    // runs on over the rows, 0 to 2 to 4, hence the count taken before.
    EXPECT_EQ(cloud.seen().size(), before + 2);
    EXPECT_EQ(events().back()["kind"], "apply_start");
  }
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Attempt, FailedInstallReportsApplyFailure) {
  // Signed and hashed like a real release, so verification passes and the failure comes only when
  // the archive is unpacked.
  offer("signed, but no tarball at all");
  auto_update_attempt(AutoUpdateMode::Apply, context());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"update_detected", "apply_start", "apply_failure"}));
  const std::string error = events().back()["error"];
  EXPECT_TRUE(error.starts_with("tarball extraction failed: ")) << error;
  // The log line is built from the text taken out of the telemetry, so both must carry the same
  // error.
  EXPECT_EQ(line("ERROR"),
            "ERROR velmora_daemon::autoupdate: auto-update install failed; not restarting error=" + error);
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace velmora::update
