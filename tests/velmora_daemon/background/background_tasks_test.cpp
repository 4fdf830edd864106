/*
 * Runs report_pending_update() once against a fake cloud and checks the events it sends, their
 * order and what becomes of the update marker.
 */
#include "velmora_daemon/background/background_tasks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "velmora_daemon/background/fake_cloud.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::daemon::background {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PendingUpdateReport, SettlesTheMarkerThenSaysOnlineWithTheInstallationsId) {
  const test_support::TempDir tmp("bt");
  const fs::path& root = tmp.path();
  // The spaces and the newline around the id must be gone in both events.
  std::ofstream(root / "machine-id") << "  mid-42\n";
  std::ofstream(root / "update-state.json") << R"({"from":"0.1.1","to":"0.1.2","ts":1})";
  fakes::FakeCloud cloud;
  cloud.answer({.status = 204});
  {
    velmora::testing::ScopedEnv env;
    env.set("VELMORA_ROOT", root.string()).set("VELMORA_API_KEY", "k").set("VELMORA_API_URL", cloud.base());
    report_pending_update();
  }
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> kinds;
  for (const auto& s : seen) {
    EXPECT_EQ(s.target, "/api/telemetry/event");
    json body = json::parse(s.body);
    EXPECT_EQ(body["machine_id"], "mid-42");
    kinds.push_back(body["kind"]);
  }
  // The order counts: the finished update is reported before the daemon says that it is online.
  EXPECT_EQ(kinds, (std::vector<std::string>{"apply_success", "online"}));
  // A marker left behind would make the next start report the same update again.
  EXPECT_FALSE(fs::exists(root / "update-state.json"));
}

}  // namespace
}  // namespace velmora::daemon::background
