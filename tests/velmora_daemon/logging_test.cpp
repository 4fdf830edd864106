#include "velmora_daemon/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velmora_common/fs.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using log::Level;

struct FixedClock final : common::Clock {
  explicit FixedClock(common::SysNanos t) : t(t) {}
  common::SysNanos now() const override { return t; }
  common::SysNanos t;
};

system_clock::time_point at(sys_days day, hours h, minutes m, seconds s, milliseconds ms = milliseconds(0)) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + h + m + s + ms));
}

constexpr sys_days kDay = sys_days{year{2024} / March / 9};

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("velmora-log-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) { return common::read_file(p).value_or("<missing>"); }

std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(LogFilter, Directives) {
  struct Row {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const Row rows[] = {
      {"info", Level::Info, "velmora_daemon", true},
      {"info", Level::Debug, "velmora_daemon", false},
      {"", Level::Info, "x", true},  // empty: the default
      {"", Level::Debug, "x", false},
      {"WARN", Level::Info, "x", false},
      {"off", Level::Error, "x", false},
      {"trace", Level::Trace, "x", true},
      {"velmora_rag=debug", Level::Debug, "velmora_rag", true},
      {"velmora_rag=debug", Level::Debug, "velmora_rag::lexical", true},
      {"velmora_rag=debug", Level::Debug, "velmora_ragx", false},  // whole path segments only
      {"velmora_rag=debug", Level::Info, "velmora_cite", true},    // others stay at info
      {"velmora_rag=debug,error", Level::Warn, "velmora_cite", false},
      {"velmora_daemon=warn,velmora_daemon::engine=trace", Level::Trace, "velmora_daemon::engine", true},
      {"velmora_daemon=warn,velmora_daemon::engine=trace", Level::Info, "velmora_daemon", false},
      {"velmora_daemon=off", Level::Error, "velmora_daemon::heartbeat", false},
      {"velmora_rag", Level::Trace, "velmora_rag", true},  // bare target: everything
      {" debug , velmora_rag = warn ", Level::Info, "velmora_rag", false},
      {"x=debug,x=error", Level::Warn, "x", false},  // later directive wins
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.directives) + " / " + row.target);
    auto f = LogFilter::parse(row.directives);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->enabled(row.level, row.target), row.enabled);
  }
  for (const char* bad : {"info!", "=debug", "velmora_rag=", "a=b=c", "velmora rag=info", "x=verbose"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LogFilter::parse(bad).has_value());
  }
}

TEST(LogFilter, EnvironmentFallsBackToInfo) {
  const std::optional<std::string> values[] = {std::nullopt, "nonsense!", "\xFF", "velmora_rag=debug"};
  for (const auto& v : values) {
    SCOPED_TRACE(v.value_or("<unset>"));
    testing::ScopedEnv env;
    env.put(kLogFilterEnv, v);
    auto f = LogFilter::from_env();
    EXPECT_TRUE(f.enabled(Level::Info, "velmora_daemon"));
    EXPECT_FALSE(f.enabled(Level::Debug, "velmora_daemon"));
  }
}

TEST(LogLine, Format) {
  std::vector<log::Field> fields{log::num("interval_secs", 600), log::disp("machine_id", "ab-12"),
                                 log::path("file", "C:\\logs\\x"), log::dbg("q", "a\"b")};
  log::Record r{Level::Info, "velmora_daemon", "starting heartbeat loop", at(kDay, hours(1), minutes(2), seconds(3), milliseconds(45)),
                &fields};
  EXPECT_EQ(format_log_line(r, false),
            "2024-03-09T01:02:03.045000Z  INFO velmora_daemon: starting heartbeat loop interval_secs=600 "
            "machine_id=ab-12 file=\"C:\\\\logs\\\\x\" q=\"a\\\"b\"");
  std::vector<log::Field> none;
  log::Record e{Level::Error, "t", "boom", at(kDay, hours(0), minutes(0), seconds(0)), &none};
  EXPECT_EQ(format_log_line(e, false), "2024-03-09T00:00:00.000000Z ERROR t: boom");
  auto coloured = format_log_line(e, true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("boom"), std::string::npos);
}

TEST(LineQueue, DropsNewLinesWhenFullAndAfterClose) {
  LineQueue q(3);
  int accepted = 0;
  for (int i = 0; i < 5; ++i) accepted += q.push("l" + std::to_string(i), kDay) ? 1 : 0;
  EXPECT_EQ(accepted, 3);
  auto batch = q.pop_all();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].line, "l0");
  EXPECT_EQ(batch[2].line, "l2");  // the newest lines were the ones dropped
  EXPECT_TRUE(q.push("again", kDay));
  q.close();
  EXPECT_FALSE(q.push("late", kDay));
  EXPECT_EQ(q.pop_all().size(), 1u);  // queued lines survive the close
  EXPECT_TRUE(q.pop_all().empty());
}

TEST(DailyLogFile, SwitchesFileAtUtcMidnightAndAppends) {
  TempDir dir;
  EXPECT_EQ(daily_log_file_name(kDay), "daemon.log.2024-03-09");
  const auto first = dir.path() / "daemon.log.2024-03-09";
  const auto second = dir.path() / "daemon.log.2024-03-10";
  { std::ofstream(first) << "earlier run\n"; }

  auto clock = std::make_shared<FixedClock>(common::SysNanos(at(kDay, hours(23), minutes(59), seconds(58))));
  DailyLogFile file(dir.path(), clock);
  EXPECT_TRUE(file.submit("before midnight", at(kDay, hours(23), minutes(59), seconds(59), milliseconds(900))));
  EXPECT_TRUE(file.submit("after midnight", at(kDay + days(1), hours(0), minutes(0), seconds(0), milliseconds(100))));
  // Stamped before midnight but written after the switch: stays in the new file.
  EXPECT_TRUE(file.submit("late arrival", at(kDay, hours(23), minutes(59), seconds(59), milliseconds(950))));
  file.stop();
  EXPECT_FALSE(file.submit("after stop", at(kDay + days(1), hours(1), minutes(0), seconds(0))));

  EXPECT_EQ(slurp(first), "earlier run\nbefore midnight\n");
  EXPECT_EQ(slurp(second), "after midnight\nlate arrival\n");
}

class InstallLogging : public ::testing::Test {
 protected:
  void TearDown() override { log::set_sink(nullptr); }
  TempDir dir_;
};

TEST_F(InstallLogging, ConsoleAndFileShareFilterAndOnlyConsoleIsColoured) {
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  LoggingOptions options;
  options.console = console;
  options.colour = true;
  options.logs_dir = dir_.path() / "root" / "logs";  // created with its parents
  auto now = system_clock::now();
  options.clock = std::make_shared<FixedClock>(common::SysNanos(duration_cast<nanoseconds>(now.time_since_epoch())));
  {
    auto guard = install_logging(options);
    ASSERT_TRUE(guard.has_value());
    VLOG_INFO("velmora_daemon", "shown", log::num("n", 1));
    VLOG_DEBUG("velmora_daemon", "hidden");
  }  // the guard writes out the queue

  auto out = read_stream(console);
  std::fclose(console);
  EXPECT_NE(out.find("\x1b["), std::string::npos);
  EXPECT_NE(out.find("shown"), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);

  auto file = slurp(*options.logs_dir / daily_log_file_name(floor<days>(now)));
  EXPECT_NE(file.find(" INFO velmora_daemon: shown n=1\n"), std::string::npos);
  EXPECT_EQ(file.find("hidden"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

TEST_F(InstallLogging, UncreatableLogsDirectoryMeansConsoleOnly) {
  { std::ofstream(dir_.path() / "blocker") << "a file, not a folder"; }
  std::FILE* console = std::tmpfile();
  LoggingOptions options;
  options.console = console;
  options.colour = false;
  options.logs_dir = dir_.path() / "blocker" / "logs";
  auto guard = install_logging(options);
  EXPECT_FALSE(guard.has_value());
  VLOG_WARN("velmora_daemon", "still logged");
  auto out = read_stream(console);
  std::fclose(console);
  EXPECT_NE(out.find(" WARN velmora_daemon: still logged\n"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace velmora::daemon
