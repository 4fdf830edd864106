// The built executable as a child process: help texts, exit statuses, usage
// errors, the service path and the start-up order as its output shows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "run_binary.hpp"
#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_daemon/cli.hpp"
#include "velmora_daemon/log_file.hpp"

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

class DaemonBinary : public ::testing::Test {
 protected:

  // A small environment: the root, no colours, nothing from the test runner.
  // The release channel is a closed loopback port so an update check never
  // leaves the machine, and the library lies in the test folder.
  Env base_env() const {
    return {{"VELMORA_ROOT", root_.string()},
            {"NO_COLOR", "1"},
            {"VELMORA_UPDATE_URL", kClosedLoopback},
            {"VELMORA_LIBRARY", (dir_ / "library").string()}};
  }
  static constexpr const char* kClosedLoopback = "http://127.0.0.1:9";
  static constexpr const char* kRestRefusal =
      "Error: the Velmora daemon REST server (Unix-domain socket) is not supported on Windows in this build; "
      "use --mcp (MCP over stdio)\n";

  testing::RunResult run(const std::vector<std::string>& args, const Env& extra = {}) const {
    Env env = base_env();
    for (const auto& [k, v] : extra) env[k] = v;
    return testing::run_daemon_binary(args, env);
  }

  // Today's log file; a run near UTC midnight may have used yesterday's.
  std::string log_file_text() const {
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    std::string text;
    for (auto day : {today - std::chrono::days(1), today})
      text += common::read_file(root_ / "logs" / daily_log_file_name(day)).value_or("");
    return text;
  }

  test_support::TempDir dir_{"bin"};
  fs::path root_ = dir_ / "root";
};

TEST_F(DaemonBinary, HelpAndUsageErrors) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_starts, err_starts;  // empty: that stream must be empty
  };
  const Row rows[] = {
      {"short help", {"-h"}, 0, "Velmora daemon: REST over a Unix socket, or MCP over stdio with --mcp\n", ""},
      {"long help", {"--mcp", "--help"}, 0, "`velmora-daemon` command-line interface.\n\nDefault mode", ""},
      {"unknown option", {"--bogus"}, 2, "", "error: unknown option '--bogus'\n"},
      {"no version option", {"-V"}, 2, "", "error: unknown option '-V'\n"},
      {"value given to --mcp", {"--mcp=x"}, 2, "", "error: option '--mcp' takes no value, got 'x'\n"},
      {"missing value", {"--mcp", "--workspace"}, 2, "", "error: option '--workspace <WORKSPACE>' needs a value\n"},
      {"positional argument", {"serve"}, 2, "", "error: unexpected argument 'serve'\n"},
      {"--service after bad arguments", {"--bogus", "-V", "--service"}, 1, "",
       "Error: service_dispatcher::start: "},
      {"--service with --mcp", {"--mcp", "--service"}, 1, "", "Error: service_dispatcher::start: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.args);
    EXPECT_EQ(r.exit_code, row.status);
    if (row.out_starts.empty()) EXPECT_EQ(r.out, ""); else EXPECT_TRUE(r.out.starts_with(row.out_starts)) << r.out;
    if (row.err_starts.empty()) EXPECT_EQ(r.err, ""); else EXPECT_TRUE(r.err.starts_with(row.err_starts)) << r.err;
  }
  // Neither help, usage errors nor the service path set up logging.
  EXPECT_FALSE(fs::exists(root_ / "logs"));
  EXPECT_EQ(run({"-h"}).out, short_help());
  EXPECT_EQ(run({"--help"}).out, long_help());
}

TEST_F(DaemonBinary, McpModeKeepsStdoutForProtocolAndStartsTheHeartbeat) {
  auto r = run({"--mcp"}, {{"VELMORA_API_KEY", "k"},
                           {"VELMORA_API_URL", "http://127.0.0.1:9"},
                           {"VELMORA_HEARTBEAT_SECS", "+30"},
                           {"VELMORA_AUTO_UPDATE", "check"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::smatch m;
  static const std::regex heartbeat(R"( INFO velmora_daemon: starting heartbeat loop interval_secs=30 machine_id=([0-9a-f-]{36})\n)");
  ASSERT_TRUE(std::regex_search(r.err, m, heartbeat)) << r.err;
  EXPECT_EQ(common::read_file(root_ / "machine-id").value_or(""), m[1].str() + "\n");
  // stdin is empty, so the handshake never starts.
  EXPECT_TRUE(r.err.ends_with("Caused by:\n    connection closed before the initialize request\n")) << r.err;
  EXPECT_EQ(r.err.find("auto-update"), std::string::npos);  // the loop belongs to REST mode
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);

  auto file = log_file_text();
  EXPECT_NE(file.find("starting heartbeat loop interval_secs=30 machine_id=" + m[1].str()), std::string::npos);
}

TEST_F(DaemonBinary, RestModeLogsToStdoutAndFailsWithItsError) {
  struct Row {
    const char* name;
    Env env;
    std::string logged;  // empty: the loop's start is not on stdout
  };
  const Row rows[] = {
      {"default mode and interval", {}, "auto-update loop started (mode=apply, every 3600s)"},
      {"check, interval with plus", {{"VELMORA_AUTO_UPDATE", "Check"}, {"VELMORA_AUTOUPDATE_SECS", "+30"}},
       "auto-update loop started (mode=check, every 30s)"},
      {"bad interval gives the default", {{"VELMORA_AUTOUPDATE_SECS", "30s"}},
       "auto-update loop started (mode=apply, every 3600s)"},
      {"off is silent at the default filter", {{"VELMORA_AUTO_UPDATE", " OFF "}}, ""},
      {"off is a debug line", {{"VELMORA_AUTO_UPDATE", "off"}, {"VELMORA_LOG", "debug"}},
       "DEBUG velmora_daemon: auto-update disabled (VELMORA_AUTO_UPDATE=off)"},
      {"malformed filter means info", {{"VELMORA_LOG", "velmora=loud=1"}},
       "auto-update loop started (mode=apply, every 3600s)"},
      {"filter can silence the host", {{"VELMORA_LOG", "velmora_daemon=warn"}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run({"--workspace", "ignored", "--socket", (dir_ / "s.sock").string()}, row.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kRestRefusal);
    if (row.logged.empty()) {
      EXPECT_EQ(r.out.find("auto-update loop started"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(row.logged + "\n"), std::string::npos) << r.out;
    }
  }
  // Without an API key no machine identifier is read or written.
  EXPECT_FALSE(fs::exists(root_ / "machine-id"));
}

TEST_F(DaemonBinary, ColoursUnlessNoColorIsNonEmptyAndNeverInTheFile) {
  auto coloured = run({}, {{"NO_COLOR", ""}});
  EXPECT_NE(coloured.out.find("\x1b["), std::string::npos);
  auto plain = run({}, {{"NO_COLOR", "yes"}});
  EXPECT_NE(plain.out.find("auto-update loop started"), std::string::npos);
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  auto file = log_file_text();
  EXPECT_NE(file.find(" INFO velmora_daemon: auto-update loop started"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

TEST_F(DaemonBinary, NoBaseDirectoryStillReachesTheRunMode) {
  // No VELMORA_ROOT, HOME or app-data folder: the loop starts, REST mode
  // stops at its first step.
  auto r = testing::run_daemon_binary({}, {{"NO_COLOR", "1"}, {"VELMORA_UPDATE_URL", kClosedLoopback}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("auto-update loop started"), std::string::npos);
  EXPECT_EQ(r.err, "Error: cannot determine the velmora base directory; set VELMORA_ROOT to an explicit path\n");
}

TEST_F(DaemonBinary, UncreatableLogsDirectoryMeansConsoleOnly) {
  fs::create_directories(root_);
  { std::FILE* f = std::fopen((root_ / "logs").c_str(), "w"); std::fclose(f); }
  auto r = run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("auto-update loop started"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(root_ / "logs"));
}

}  // namespace
}  // namespace velmora::daemon
