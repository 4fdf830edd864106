/*
 * Makes child processes die by an uncaught exception, a call to panic() or a fatal signal, then
 * checks from the parent what each left behind. The fixture gives both processes the same folder;
 * the child installs the hook and dies inside EXPECT_EXIT, which checks the signal and stderr, and
 * the parent then reads the report file. The logs folder must be cleared between the cases of one
 * test, because report names carry the process id and older files would add up. The last test
 * checks the header text alone, without a child.
 */
#include "velmora_daemon/panic.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;

// Death tests re-run the test in a fresh process, so the directory is
// handed to that process through the environment.
fs::path test_dir() {
  // The child runs the same test, so the name gives it the same subfolder. Later calls in the
  // first process also find the variable set and take the first return, so the parent folder is
  // made once.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (const char* base = std::getenv("VELMORA_PANIC_TEST_BASE")) return fs::path(base) / name;
  // The first process's folder, removed when it ends.
  static const test_support::TempDir parent("panic");
  ::setenv("VELMORA_PANIC_TEST_BASE", parent.path().c_str(), 1);
  return parent / name;
}

class PanicReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the binary anew and runs the test from its top, SetUp
    // included, and so wipes and rebuilds dir_ itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dir_ = test_dir();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logs_ = dir_ / "root" / "logs";  // not there yet: the report creates it
  }
  void TearDown() override {
    fs::remove_all(dir_);
    std::error_code ec;
    fs::remove(dir_.parent_path(), ec);  // only once empty
  }

  // The report files the dead child left; there is at most one per test.
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, so no folder counts as no report.
    if (!fs::exists(logs_)) return out;
    for (const auto& e : fs::directory_iterator(logs_)) out.push_back(e.path());
    return out;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Checks name and layout; returns the location line's value.
  std::string check_report(const std::string& message) const {
    auto files = reports();
    EXPECT_EQ(files.size(), 1u);
    // EXPECT_EQ goes on after a failure, so this return guards files[0].
    if (files.size() != 1) return {};
    auto name = files[0].filename().string();
    EXPECT_TRUE(name.starts_with("panic-") && name.ends_with(".log")) << name;
    // "panic-" is 6 characters and ".log" is 4: panic-4321.log has 14, so substr(6, 4) gives 4321.
    auto pid = name.substr(6, name.size() - 10);
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_NE(pid[0], '0');

    auto text = common::read_file(files[0]).value_or("");
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    auto l = lines(text);
    EXPECT_GT(l.size(), 5u);  // at least one backtrace frame
    if (l.size() < 5) return {};
    EXPECT_EQ(l[0], "velmora panic");
    EXPECT_EQ(l[1], "version:   0.1.2");
    EXPECT_TRUE(l[2].starts_with("location:  ")) << l[2];
    EXPECT_EQ(l[3], "message:   " + message);
    EXPECT_EQ(l[4], "backtrace:");
    // Skips "location:" and its two blanks, 11 characters.
    return l[2].substr(11);
  }

  fs::path dir_, logs_;
};

// An exception that leaves the thread's function calls std::terminate, so join() does not return.
// abort() keeps the noreturn promise should f return normally.
[[noreturn]] void throw_on_thread(std::function<void()> f) {
  std::thread(std::move(f)).join();
  std::abort();
}

TEST_F(PanicReport, UncaughtExceptionsReportTheirMessage) {
  struct Row {
    const char* name;
    std::function<void()> thrower;
    std::string message;
  };
  const Row rows[] = {
      {"std::exception on a worker thread", [] { throw std::runtime_error("index 7 out of range"); },
       "index 7 out of range"},
      {"payload that is not an exception", [] { throw 42; }, "unknown panic payload"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(logs_);
    EXPECT_EXIT(
        {
          install_panic_hook(logs_, "0.1.2");
          throw_on_thread(row.thrower);
        },
        ::testing::KilledBySignal(SIGABRT), "velmora panic\nversion:   0.1.2\nlocation:  unknown\nmessage:   ");
    EXPECT_EQ(check_report(row.message), "unknown");
  }
}

// The old report is written inside the child, as its name needs the child's pid. At 10000
// characters it would leave a tail of Z behind a shorter report written over it without
// truncation.
TEST_F(PanicReport, PanicRecordsItsLocationAndReplacesAnOldReport) {
  EXPECT_EXIT(
      {
        install_panic_hook(logs_, "0.1.2");
        fs::create_directories(logs_);
        std::ofstream(logs_ / ("panic-" + std::to_string(::getpid()) + ".log")) << std::string(10000, 'Z');
        panic("invariant broken");
      },
      ::testing::KilledBySignal(SIGABRT), "message:   invariant broken");
  auto location = check_report("invariant broken");
  EXPECT_TRUE(location.starts_with(__FILE__ ":")) << location;
  EXPECT_EQ(common::read_file(reports().at(0)).value_or("").find("ZZZZ"), std::string::npos);
}

// The process must die of the signal that hit it, not of an abort raised while reporting. The
// location is then an address and not a source line.
TEST_F(PanicReport, FatalSignalsReportTheirName) {
#if defined(VELMORA_SANITIZED)
  GTEST_SKIP() << "a sanitizer installs its own fatal-signal handlers and reports the fault itself";
#endif
  struct Row {
    const char* name;
    int sig;
    void (*trigger)();
  };
  const Row rows[] = {
      {"SIGSEGV", SIGSEGV, [] { *static_cast<volatile int*>(nullptr) = 1; }},
      {"SIGABRT", SIGABRT, [] { std::abort(); }},
      {"SIGFPE", SIGFPE, [] { ::raise(SIGFPE); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(logs_);
    EXPECT_EXIT(
        {
          install_panic_hook(logs_, "0.1.2");
          row.trigger();
        },
        ::testing::KilledBySignal(row.sig), std::string("message:   ") + row.name);
    auto location = check_report(row.name);
    EXPECT_TRUE(location.starts_with("0x")) << location;
  }
}

TEST_F(PanicReport, UnwritableLogsDirectoryStillReportsOnStderr) {
  // Stands outside EXPECT_EXIT yet also runs in the child, whose SetUp has just cleared the
  // folder. With a plain file in place of root, logs cannot be created beneath it.
  std::ofstream(dir_ / "root") << "a file where the root should be";
  EXPECT_EXIT(
      {
        install_panic_hook(logs_, "0.1.2");
        panic("no disk for me");
      },
      ::testing::KilledBySignal(SIGABRT), "velmora panic\nversion:   0.1.2\nlocation:  .*\nmessage:   no disk for me\nbacktrace:\n");
  EXPECT_FALSE(fs::is_directory(dir_ / "root"));
}

// check_report reads these lines by position, so a change of layout has to be made there too.
TEST(PanicReportHeader, Layout) {
  EXPECT_EQ(panic_report_header("0.1.2", "src/x.cpp:3:9", "boom"),
            "velmora panic\nversion:   0.1.2\nlocation:  src/x.cpp:3:9\nmessage:   boom\nbacktrace:\n");
}

}  // namespace
}  // namespace velmora::daemon
