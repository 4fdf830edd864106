/*
 * Checks the daemon's logging from the inside out: directive parsing and line layout first, then
 * the queue and the daily file, then the installed sink with real streams. Time is passed in, as a
 * fixed clock or as a stamp on each line, so midnight can be crossed without waiting. Files and
 * streams are read back only after the writer has been stopped, destroyed or flushed, because
 * lines are queued before they are written. The tests that install logging share one process-wide
 * sink, which has to be cleared before the next test runs.
 */
#include "velmora_daemon/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using log::Level;

// Its reading changes only if a test assigns `t`, so a date that moves on during a test must come
// from the stamps of the lines.
struct FixedClock final : common::Clock {
  explicit FixedClock(common::SysNanos t) : t(t) {}
  common::SysNanos now() const override { return t; }
  common::SysNanos t;
};

// Adds the parts to the day's midnight in UTC: at(kDay, 1h, 2min, 3s, 45ms) is 01:02:03.045 on 9
// March 2024. Parts are summed without range checks.
system_clock::time_point at(sys_days day, hours h, minutes m, seconds s, milliseconds ms = milliseconds(0)) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + h + m + s + ms));
}

constexpr sys_days kDay = sys_days{year{2024} / March / 9};

using test_support::TempDir;

// A file that cannot be read yields a marker text, so a comparison fails with a readable
// difference instead of reading an empty result.
std::string slurp(const fs::path& p) { return common::read_file(p).value_or("<missing>"); }

// Needs a stream open for both writing and reading, such as one from tmpfile(). The flush and
// rewind must come first: C requires a repositioning or flush between writing and reading the same
// stream. The position is left at the end.
std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Each row parses one directive text and asks the filter a single question: is this level enabled
// for this target?
TEST(LogFilter, Directives) {
  struct Row {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  // The most specific target decides. With "velmora_daemon=warn,velmora_daemon::engine=trace",
  // Trace passes for the engine while Info is refused for the parent. A target's directive also
  // covers the paths below it, so "velmora_daemon=off" silences the heartbeat. A bare level such
  // as the "error" in "velmora_rag=debug,error" replaces the info default for targets not named.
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
  // One malformed directive makes the whole text fail to parse; there is no partly built filter to
  // fall back on.
  for (const char* bad : {"info!", "=debug", "velmora_rag=", "a=b=c", "velmora rag=info", "x=verbose"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LogFilter::parse(bad).has_value());
  }
}

TEST(LogFilter, EnvironmentFallsBackToInfo) {
  // Unset, malformed, not UTF-8, and well formed but about another target. The last one parses,
  // yet velmora_daemon must still sit at the info default, so one pair of expectations fits all
  // four.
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

// Numbers and `disp` values are printed bare, while `path` and `dbg` values are quoted with
// backslashes and quotes escaped. The time has six fraction digits, so 45 ms becomes .045000, and
// the level is right-aligned to five columns, which is why INFO follows two spaces and ERROR one.
TEST(LogLine, Format) {
  std::vector<log::Field> fields{log::num("interval_secs", 600), log::disp("machine_id", "ab-12"),
                                 log::path("file", "C:\\logs\\x"), log::dbg("q", "a\"b")};
  // The record is given a pointer to the fields, so the vector must outlive it.
  log::Record r{Level::Info, "velmora_daemon", "starting heartbeat loop", at(kDay, hours(1), minutes(2), seconds(3), milliseconds(45)),
                &fields};
  EXPECT_EQ(format_log_line(r, false),
            "2024-03-09T01:02:03.045000Z  INFO velmora_daemon: starting heartbeat loop interval_secs=600 "
            "machine_id=ab-12 file=\"C:\\\\logs\\\\x\" q=\"a\\\"b\"");
  std::vector<log::Field> none;
  log::Record e{Level::Error, "t", "boom", at(kDay, hours(0), minutes(0), seconds(0)), &none};
  EXPECT_EQ(format_log_line(e, false), "2024-03-09T00:00:00.000000Z ERROR t: boom");
  auto coloured = format_log_line(e, true);
  // The colour is reset straight after the level word, so the escape codes do not run on into the
  // message.
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("boom"), std::string::npos);
}

// With room for three, l0 to l2 are accepted and the pushes of l3 and l4 return false.
TEST(LineQueue, DropsNewLinesWhenFullAndAfterClose) {
  LineQueue q(3);
  int accepted = 0;
  for (int i = 0; i < 5; ++i) accepted += q.push("l" + std::to_string(i), kDay) ? 1 : 0;
  EXPECT_EQ(accepted, 3);
  // Taking the batch empties the queue, which is what lets the push of "again" succeed below.
  auto batch = q.pop_all();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].line, "l0");
  EXPECT_EQ(batch[2].line, "l2");  // the newest lines were the ones dropped
  EXPECT_TRUE(q.push("again", kDay));
  q.close();
  EXPECT_FALSE(q.push("late", kDay));
  EXPECT_EQ(q.pop_all().size(), 1u);  // queued lines survive the close
  // Once closed and drained, the queue must return an empty batch at once; waiting for more lines
  // here would hang the test.
  EXPECT_TRUE(q.pop_all().empty());
}

TEST(DailyLogFile, SwitchesFileAtUtcMidnightAndAppends) {
  TempDir dir;
  EXPECT_EQ(daily_log_file_name(kDay), "daemon.log.2024-03-09");
  const auto first = dir.path() / "daemon.log.2024-03-09";
  const auto second = dir.path() / "daemon.log.2024-03-10";
  { std::ofstream(first) << "earlier run\n"; }

  // The clock stays at 23:59:58 on the first day, so it can only account for the first file. The
  // switch to the second has to come from the stamp of the line submitted after midnight.
  auto clock = std::make_shared<FixedClock>(common::SysNanos(at(kDay, hours(23), minutes(59), seconds(58))));
  DailyLogFile file(dir.path(), clock);
  EXPECT_TRUE(file.submit("before midnight", at(kDay, hours(23), minutes(59), seconds(59), milliseconds(900))));
  EXPECT_TRUE(file.submit("after midnight", at(kDay + days(1), hours(0), minutes(0), seconds(0), milliseconds(100))));
  // Stamped before midnight but written after the switch: stays in the new file.
  EXPECT_TRUE(file.submit("late arrival", at(kDay, hours(23), minutes(59), seconds(59), milliseconds(950))));
  // Stopping writes out what is queued, so both files are complete when they are read below. Later
  // submissions are refused.
  file.stop();
  EXPECT_FALSE(file.submit("after stop", at(kDay + days(1), hours(1), minutes(0), seconds(0))));

  EXPECT_EQ(slurp(first), "earlier run\nbefore midnight\n");
  EXPECT_EQ(slurp(second), "after midnight\nlate arrival\n");
}

// Threads that log faster than the writer writes: the file keeps every
// line, each thread's in its order, however small the queue.
TEST(DailyLogFile, ABurstPastTheQueueKeepsEveryLine) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kLines = 50000;
  auto clock = std::make_shared<FixedClock>(common::SysNanos(at(kDay, hours(12), minutes(0), seconds(0))));
  {
    // 4 threads times 50000 lines is 200000 lines through a queue of 1000, so submit has to wait
    // for room rather than drop. The threads are declared after the file and are therefore joined
    // first; the file's destructor then writes what is left.
    DailyLogFile file(dir.path(), clock, 1000);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&file, t] {
        for (int i = 0; i < kLines; ++i)
          EXPECT_TRUE(file.submit("t" + std::to_string(t) + " " + std::to_string(i), at(kDay, hours(12), minutes(0), seconds(1))));
      });
    }
  }
  std::istringstream in(slurp(dir.path() / daily_log_file_name(kDay)));
  // The number each thread's next line must carry. Lines of different threads may interleave
  // freely, but a lost, repeated or reordered line breaks that thread's count.
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // Reads a single digit, so kThreads must stay at ten or below.
    const int t = line[1] - '0';
    ASSERT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(next[static_cast<std::size_t>(t)]));
    ++next[static_cast<std::size_t>(t)];
  }
  // The order check alone would miss lines lost from a thread's end; the total catches them.
  EXPECT_EQ(lines, kThreads * kLines);
}

class InstallLogging : public ::testing::Test {
 protected:
  // Clears the process-wide sink, so a later test cannot log through a stream this one has closed.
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
  // The clock and the expected file name below come from the same reading, so both mean the same
  // UTC day.
  auto now = system_clock::now();
  options.clock = std::make_shared<FixedClock>(common::SysNanos(duration_cast<nanoseconds>(now.time_since_epoch())));
  {
    auto guard = install_logging(options);
    ASSERT_TRUE(guard.has_value());
    VLOG_INFO("velmora_daemon", "shown", log::num("n", 1));
    VLOG_DEBUG("velmora_daemon", "hidden");
    // Console output has to reach the stream before it is read and closed below.
    flush_console();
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
  // No guard means no log file, yet the console sink is installed all the same, as the warning
  // below shows.
  EXPECT_FALSE(guard.has_value());
  VLOG_WARN("velmora_daemon", "still logged");
  flush_console();
  auto out = read_stream(console);
  std::fclose(console);
  EXPECT_NE(out.find(" WARN velmora_daemon: still logged\n"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// The client's end of a console: a pipe, or a terminal whose one file
// description stands for stdin, stdout and stderr, made non-blocking as the
// MCP loop makes it.
struct Console {
  int client = -1;  // the end the test reads
  std::FILE* file = nullptr;

  explicit Console(bool terminal) {
    int daemon_end = -1;
    // The client holds the controlling side of a pseudo-terminal and the daemon end is opened by
    // name. O_NOCTTY keeps either from becoming the test process's controlling terminal.
    if (terminal) {
      client = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(client, 0);
      EXPECT_EQ(::grantpt(client), 0);
      EXPECT_EQ(::unlockpt(client), 0);
      daemon_end = ::open(::ptsname(client), O_RDWR | O_NOCTTY | O_CLOEXEC);
      // Raw mode turns off output processing. Otherwise "\n" would arrive as "\r\n" and the line
      // patterns of the test would not match.
      termios raw{};
      EXPECT_EQ(::tcgetattr(daemon_end, &raw), 0);
      ::cfmakeraw(&raw);
      EXPECT_EQ(::tcsetattr(daemon_end, TCSANOW, &raw), 0);
      EXPECT_EQ(::fcntl(daemon_end, F_SETFL, ::fcntl(daemon_end, F_GETFL) | O_NONBLOCK), 0);
    } else {
      int p[2];
      EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
      client = p[0];
      daemon_end = p[1];
    }
    // The stream takes over the descriptor, so the destructor's fclose() closes the daemon end and
    // only `client` needs its own close.
    file = ::fdopen(daemon_end, "w");
  }
  ~Console() {
    std::fclose(file);
    ::close(client);
  }

  // What the console holds, read until a whole line holding `until` has
  // come (a generous bound guards a hung logger).
  std::string read(std::string_view until) const {
    std::string text;
    char buf[65536];
    // One deadline for the whole read: each poll gets only the time left, so slowly trickling
    // output cannot extend it.
    const auto deadline = steady_clock::now() + seconds(60);
    for (;;) {
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      pollfd p{client, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Finding the text is not enough, since a read can end in the middle of a line and the drop
      // count stands after the words searched for.
      if (text.find(until) != std::string::npos && text.ends_with('\n')) break;
    }
    return text;
  }
};

// A console nobody reads never holds up the thread that logs: the lines it
// cannot take are dropped and counted, one line tells how many once it takes
// lines again, and the file keeps every line.
TEST_F(InstallLogging, AConsoleNobodyReadsNeverHoldsTheLoggerUp) {
  struct Row {
    const char* name;
    bool terminal;
  } rows[] = {{"pipe", false}, {"terminal", true}};
  // At roughly sixty bytes a line this is about 3 MB, far more than a pipe or terminal buffers, so
  // an unread console is certain to fill.
  constexpr int kLines = 50000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Console console(row.terminal);
    LoggingOptions options;
    options.console = console.file;
    options.colour = false;
    options.logs_dir = dir_.path() / row.name;
    auto now = system_clock::now();
    options.clock = std::make_shared<FixedClock>(common::SysNanos(duration_cast<nanoseconds>(now.time_since_epoch())));
    std::string shown;
    {
      auto guard = install_logging(options);
      ASSERT_TRUE(guard.has_value());
      // Logs from another thread, so that the test can put a time limit on it.
      auto logged = std::async(std::launch::async, [] {
        for (int i = 0; i < kLines; ++i) VLOG_INFO("velmora_daemon", "line", log::num("i", i));
      });
      // A failure must not end the test here: the future's destructor waits for the thread, and a
      // blocked logger is released only by the read that follows.
      EXPECT_EQ(logged.wait_for(seconds(60)), std::future_status::ready) << "logging waited for the console";
      // The client reads at last (a logger that waited goes on from here).
      shown = console.read("console lines dropped");
      logged.wait();
      flush_console();
      // Detaches the sink before the console of this row closes its stream.
      log::set_sink(nullptr);
    }

    // The lines the console took, in order and whole, then the count of the
    // others.
    static const std::regex kShown(R"(^\S+  INFO velmora_daemon: line i=(\d+)$)");
    static const std::regex kDropped(R"(^\S+  WARN velmora_daemon: console lines dropped: the console did not take them lines=(\d+)$)");
    std::istringstream in(shown);
    int next = 0;
    long dropped = -1;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      // Shown lines must count up from 0 without a gap, and none may follow the drop report. A
      // line cut short or out of order ends in the failure branch.
      if (dropped < 0 && std::regex_match(line, m, kShown) && std::stoi(m[1]) == next) {
        ++next;
      } else if (dropped < 0 && std::regex_match(line, m, kDropped)) {
        dropped = std::stol(m[1]);
      } else {
        ADD_FAILURE() << "unexpected console line after " << next << " lines: " << line.substr(0, 200);
        break;
      }
    }
    EXPECT_GT(next, 0);
    // If 1200 lines were shown, the report must say 48800. Without a report `dropped` stays -1 and
    // the sum cannot reach kLines.
    EXPECT_EQ(next + dropped, kLines);

    std::istringstream file(slurp(*options.logs_dir / daily_log_file_name(floor<days>(now))));
    int in_file = 0;
    for (std::string line; std::getline(file, line);) in_file += line.ends_with(" line i=" + std::to_string(in_file));
    EXPECT_EQ(in_file, kLines);
  }
}

}  // namespace
}  // namespace velmora::daemon

