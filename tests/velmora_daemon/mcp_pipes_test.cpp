// `velmora-daemon --mcp` as a client on three pipes starts it: the client is
// answered whatever it does with its end of stderr.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_daemon/log_file.hpp"
#include "velmora_daemon/run_binary.hpp"

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The daemon as a child on three pipes of the test's.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    velmora::testing::SpawnArgs spawn(args, env);
    auto& argv = spawn.argv;
    auto& envp = spawn.envp;
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC) | ::pipe2(out, O_CLOEXEC) | ::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : {in[0], out[1], err[1]}) ::close(fd);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Child() {
    if (writer_.joinable()) writer_.join();
    close_stdin();
    for (int fd : {stdout_, stderr_})
      if (fd >= 0) ::close(fd);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Written by a thread of the child's, so a server that stops reading does
  // not stop the test.
  void write(std::string data) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([fd = stdin_, data = std::move(data)] {
      for (std::size_t off = 0; off < data.size();) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    });
  }
  void close_stdin() {
    if (writer_.joinable()) writer_.join();
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void close_stderr() {
    ::close(stderr_);
    stderr_ = -1;
  }

  // The first n lines of stdout, or fewer when they do not come in time.
  std::vector<std::string> lines(std::size_t n, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::size_t at = 0, count = 0;
      while (count < n && (at = out_text_.find('\n', at)) != std::string::npos) ++at, ++count;
      if (count >= n) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !read_some(stdout_, out_text_, static_cast<int>(left))) break;
    }
    std::vector<std::string> out;
    std::istringstream in(out_text_);
    for (std::string line; out.size() < n && std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Everything written to stderr, read until the child's end closes (a
  // generous bound guards a hung child).
  std::string stderr_to_end(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !read_some(stderr_, err_text_, static_cast<int>(left))) break;
    }
    return err_text_;
  }
  // Only while the child is ours and not yet reaped: kill(-1) would reach
  // every process of the user.
  void signal(int sig) {
    ASSERT_GT(pid_, 0) << "no child to signal";
    ::kill(pid_, sig);
  }
  // True once the child's main thread has SIGTERM, SIGINT and SIGHUP
  // blocked: the daemon's first code has run (the test's own mask, which
  // the child starts with, has none of them blocked).
  bool stop_signals_blocked() {
    const std::uint64_t want = (1u << (SIGTERM - 1)) | (1u << (SIGINT - 1)) | (1u << (SIGHUP - 1));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") && (std::stoull(line.substr(7), nullptr, 16) & want) == want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // True once stderr holds `what` (a generous bound guards a hung child).
  bool stderr_has(std::string_view what) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (err_text_.find(what) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      read_some(stderr_, err_text_, 100);
    }
    return true;
  }
  // The exit status, -1 for a signal or when it does not end in time.
  int wait_exit(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (stderr_ >= 0) read_some(stderr_, err_text_, 10);
      read_some(stdout_, out_text_, 10);
    }
    return -1;
  }

 private:
  static bool read_some(int fd, std::string& into, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_text_, err_text_;
  std::thread writer_;
};

class McpPipes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
  }

  // No uv on PATH, so the warm-up fails at once; nothing leaves the machine.
  std::map<std::string, std::string> env() const {
    return {{"VELMORA_ROOT", (dir_ / "root").string()},
            {"NO_COLOR", "1"},
            {"PATH", dir_.path().string()},
            {"VELMORA_UPDATE_URL", "http://127.0.0.1:9"},
            {"VELMORA_LIBRARY", (dir_ / "library").string()}};
  }
  std::string log_file_text() const {
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    std::string text;
    for (auto day : {today - std::chrono::days(1), today})
      text += common::read_file(dir_ / "root" / "logs" / daily_log_file_name(day)).value_or("");
    return text;
  }

  test_support::TempDir dir_{"pipes"};
};

// The client's initialize request and its initialized notification.
constexpr std::string_view kHandshake =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"0"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Each task-mode call logs a line from the loop's thread. A client that
// leaves stderr unread, or closes it, is answered all the same, and the log
// file keeps every line.
TEST_F(McpPipes, AClientIsAnsweredWhateverItDoesWithStderr) {
  enum class Stderr { Unread, Closed };
  struct Row {
    const char* name;
    Stderr err;
  } rows[] = {{"stderr never read", Stderr::Unread}, {"stderr closed", Stderr::Closed}};
  constexpr int kCalls = 3000;  // several times what a pipe holds of their log lines
  constexpr std::string_view kEnqueued = "Enqueueing task for tool call: no_such_tool";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_ / "root");
    Child child({"--mcp"}, env());
    if (row.err == Stderr::Closed) child.close_stderr();
    std::string requests(kHandshake);
    for (int i = 1; i <= kCalls; ++i) {
      requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                  R"(,"method":"tools/call","params":{"name":"no_such_tool","task":{}}})" + "\n";
    }
    requests += R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n";
    child.write(std::move(requests));
    const auto answers = child.lines(kCalls + 2, std::chrono::seconds(60));
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(kCalls + 2)) << "answered while stderr was not read";
    if (!answers.empty()) {
      EXPECT_NE(answers.back().find(R"("id":"p")"), std::string::npos) << answers.back();
    }
    // The client reads stderr at last (a server that waited for it goes on),
    // to its end once stdin is closed.
    child.close_stdin();
    const std::string err = row.err == Stderr::Unread ? child.stderr_to_end(std::chrono::seconds(60)) : "";
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(count_of(log_file_text(), kEnqueued), static_cast<std::size_t>(kCalls));
    if (row.err == Stderr::Unread) {
      // Lines whole, and every line accounted for.
      EXPECT_TRUE(err.ends_with('\n'));
      std::size_t dropped = 0;
      const std::string_view kDropped = "console lines dropped: the console did not take them lines=";
      for (std::size_t at = 0; (at = err.find(kDropped, at)) != std::string::npos; at += kDropped.size())
        dropped += std::stoul(err.substr(at + kDropped.size()));
      EXPECT_EQ(count_of(err, kEnqueued) + dropped, static_cast<std::size_t>(kCalls));
    }
  }
}

// SIGTERM, SIGINT or SIGHUP at any moment of a session ends the daemon with
// status 0 and leaves no index log behind: before it takes signals (as soon
// as its first code has blocked them), while it starts (as soon as it logs),
// once the client is initialized, and with the client's input still open. A
// signal that comes before the daemon takes it waits for it.
TEST_F(McpPipes, ASignalAtAnyMomentEndsTheDaemonWell) {
  enum class When { Blocked, FirstLogLine, Serving };
  struct Row {
    const char* name;
    When when;
    int times;  // back to back, as a process group's signal that a parent also passes on
  } rows[] = {{"before it takes signals", When::Blocked, 1},
              {"twice at once before it takes signals", When::Blocked, 2},
              {"as it starts", When::FirstLogLine, 1},
              {"while serving", When::Serving, 1},
              {"twice at once while serving", When::Serving, 2}};
  for (const auto& row : rows) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(sig));
      fs::remove_all(dir_ / "root");
      Child child({"--mcp"}, env());
      if (row.when == When::Blocked) {
        ASSERT_TRUE(child.stop_signals_blocked());
      } else if (row.when == When::FirstLogLine) {
        ASSERT_TRUE(child.stderr_has("\n"));
      } else {
        child.write(std::string(kHandshake));
        ASSERT_EQ(child.lines(1, std::chrono::seconds(60)).size(), 1u);
      }
      for (int i = 0; i < row.times; ++i) child.signal(sig);
      EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0);
      for (const char* file : {"registry.sqlite"}) {
        EXPECT_FALSE(fs::exists(dir_ / "root" / "rag" / (std::string(file) + "-wal"))) << file;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::daemon
