// A signal at ten moments of the starts over one stored workspace of
// 300,000 units (BENCH_SIGNALS_UNITS), with the stand-in worker of
// bench/startup answering at once: three moments of a first start, four of
// starts that go on from what the one before left, and three of restarts
// over the whole index. Each moment is counted from the daemon's first sign
// of life, the stop signals blocked in its first code (seen in
// /proc/<pid>/status): before that the kernel and the dynamic loader are
// still mapping the program, and a signal takes its default action, which
// no code of the daemon's can change (how long that lasts after the spawn is
// printed as context). Each SIGTERM is timed to the daemon's exit; each exit
// must be status 0 and leave the registry and the full text with the same
// units (a part is whole or absent). A start without a signal then completes
// the index. The peer: the same daemon's exit on a signal while it serves,
// after `initialize`, over the same root.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../bench_line.hpp"
#include "../daemon_child.hpp"
#include "../stored_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBench = "signals";

[[noreturn]] void failed(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kBench, what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A daemon started over `root` with its stderr in `log`; stdin stays open
// and unread until the end, as an MCP client's would.
class Start {
 public:
  Start(const fs::path& root, const fs::path& log) : log_(log), t0_(Clock::now()) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) failed("pipe");
    pid_ = ::fork();
    if (pid_ < 0) failed("fork");
    if (pid_ == 0) velmora::bench::exec_bench_daemon(VELMORA_BENCH_DAEMON, root, log, in[0], out[1], {in[1], out[0]});
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;
  ~Start() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) (void)wait();
  }

  double since_spawn_ms() const { return ms_since(t0_); }
  // Waits for the daemon's first code to have blocked the stop signals;
  // the time from the spawn, in ms.
  double wait_alive() {
    while (running() && !stop_signals_blocked()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (pid_ <= 0) failed("the daemon ended before it blocked its stop signals: " + last_log_line());
    alive_ = Clock::now();
    return std::chrono::duration<double, std::milli>(alive_ - t0_).count();
  }
  double since_alive_ms() const { return ms_since(alive_); }
  // How many lines of the log hold `text` now.
  std::size_t log_count(const std::string& text) const {
    std::ifstream in(log_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string last_log_line() const {
    std::ifstream in(log_);
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return last;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }
  // SIGTERM to this bench's own child, then the time until it exited, in ms.
  double signal_and_time_exit() {
    if (pid_ <= 0) failed("the daemon ended before its signal: " + last_log_line());
    const auto t0 = Clock::now();
    if (::kill(pid_, SIGTERM) != 0) failed("kill");
    while (running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return ms_since(t0);
  }
  void initialize() {
    const std::string line =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})"
        "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) failed("write");
    std::string got;
    char b[4096];
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) failed("no initialize answer: " + last_log_line());
      got.append(b, static_cast<std::size_t>(n));
    }
    if (got.find("\"result\"") == std::string::npos) failed("initialize failed: " + got);
  }
  int wait() {
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return status_;
  }

 private:
  // SIGTERM in the mask of blocked signals: the daemon's, since this bench
  // blocks none that its child could inherit across exec.
  bool stop_signals_blocked() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> (SIGTERM - 1)) & 1u;
    }
    return false;
  }

  fs::path log_;
  Clock::time_point t0_;
  Clock::time_point alive_;
  pid_t pid_ = -1;
  int status_ = -1;
  int to_ = -1, from_ = -1;
};

long long registry_rows(const fs::path& root) {
  sqlite3* db = nullptr;
  long long n = -1;
  const fs::path file = root / "rag" / "registry.sqlite";
  if (fs::exists(file) && sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM units", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  } else {
    n = 0;
  }
  sqlite3_close(db);
  return n;
}

long long documents(const fs::path& root) {
  const fs::path dir = root / "rag" / "lexical.xapian";
  if (!fs::exists(dir)) return 0;
  return static_cast<long long>(Xapian::Database(dir.string()).get_doccount());
}

// When the signal goes: `after_ms` after the daemon's first sign of life, or
// once the log holds `line` `count` times (and `after_ms` more).
struct Moment {
  const char* what;
  double after_ms;
  const char* line = nullptr;
  std::size_t count = 0;
};

}  // namespace

int main() {
  const std::size_t units =
      std::getenv("BENCH_SIGNALS_UNITS") ? std::strtoull(std::getenv("BENCH_SIGNALS_UNITS"), nullptr, 10) : 300'000;
  const fs::path data = VELMORA_BENCH_DATA_DIR;
  const fs::path stored = velmora::bench::workspace_root(data / "stored", units);
  const fs::path root = data / ("signals-" + std::to_string(units));
  fs::remove_all(root);
  for (const char* sub : {"workspaces", "home", "library"}) fs::create_directories(root / sub);
  for (const auto& e : fs::directory_iterator(stored / "workspaces"))
    if (e.path().extension() == ".sqlite") fs::copy_file(e.path(), root / "workspaces" / e.path().filename());
  ::setenv("BENCH_UV_MS_PER_TEXT", "0", 1);
  ::unsetenv("BENCH_UV_COUNT_FILE");
  // The parts' lines, for the moments that follow them.
  ::setenv("VELMORA_LOG", "velmora_rag=debug,info", 1);
  ::setenv("NO_COLOR", "1", 1);
  const char* part = "wrote a part of the batch";

  const std::vector<Moment> partial{
      {"first start: the open, creating the index", 20},
      {"first start: listing, the model check, reading the node ids", 150},
      {"first start: the first parts", 700},
      {"going on: right after a part", 0, part, 1},
      {"going on: in the tenth part's embedding", 5, part, 10},
      {"going on: loading the vectors and rows", 60},
      {"going on: reading the documents, rows and node ids", 350},
  };
  const std::vector<Moment> whole{
      {"restart: loading the vectors", 40},
      {"restart: reading the rows", 250},
      {"restart: comparing the units", 600},
  };

  // The daemon's first code is told by its mask: a SIGTERM blocked here
  // would be blocked in the daemon from its exec on.
  if (sigset_t mine; ::pthread_sigmask(SIG_SETMASK, nullptr, &mine) == 0 && sigismember(&mine, SIGTERM) == 1)
    failed("this bench holds SIGTERM blocked, which its daemons would inherit");
  std::vector<double> exits, alive;
  int n = 0;
  auto signal_at = [&](const Moment& m) {
    const fs::path log = root / ("daemon-" + std::to_string(++n) + ".log");
    Start s(root, log);
    alive.push_back(s.wait_alive());
    if (m.line) {
      while (s.running() && s.log_count(m.line) < m.count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const double at = s.since_alive_ms() + m.after_ms;
      while (s.since_alive_ms() < at) std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      while (s.since_alive_ms() < m.after_ms) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::string before = s.last_log_line();
    const double at = s.since_alive_ms();
    const double exit_ms = s.signal_and_time_exit();
    const int status = s.wait();
    const long long rows = registry_rows(root), docs = documents(root);
    std::printf("signal %d (%s) at %.0f ms after its first code (%.1f ms after the spawn): exit %d after %.1f ms; "
                "%lld rows, %lld documents\n  last line before: %s\n",
                n, m.what, at, alive.back(), status, exit_ms, rows, docs, before.substr(0, 200).c_str());
    std::fflush(stdout);
    if (status != 0) failed("the daemon's exit status after the signal was " + std::to_string(status));
    if (rows != docs) failed("the registry and the full text hold different units");
    exits.push_back(exit_ms);
  };

  for (const auto& m : partial) signal_at(m);

  // The start that completes the index, then one that finds it whole.
  for (int round = 0; round < 2; ++round) {
    const fs::path log = root / ("complete-" + std::to_string(round) + ".log");
    const auto t0 = Clock::now();
    Start s(root, log);
    s.initialize();
    const double ms = ms_since(t0);
    (void)s.signal_and_time_exit();
    if (s.wait() != 0) failed("a start that completes the index did not exit 0");
    std::printf("%s to initialize: %.0f ms; %lld rows, %lld documents\n",
                round == 0 ? "the start completing the index" : "a restart over it", ms, registry_rows(root),
                documents(root));
  }
  if (registry_rows(root) != static_cast<long long>(units) || documents(root) != static_cast<long long>(units))
    failed("the index does not hold every unit after the starts");

  for (const auto& m : whole) signal_at(m);

  // The peer, three times: a signal while serving, after `initialize`.
  double idle = 1e30;
  for (int r = 0; r < 3; ++r) {
    Start s(root, root / "serving.log");
    s.initialize();
    idle = std::min(idle, s.signal_and_time_exit());
    if (s.wait() != 0) failed("a serving daemon did not exit 0 on a signal");
  }

  const double most = *std::max_element(exits.begin(), exits.end());
  std::vector<double> sorted = exits;
  std::sort(sorted.begin(), sorted.end());
  const std::string n_units = std::to_string(units / 1000) + "k";
  velmora::bench::print_bench_line(kBench, "exit after a signal at ten moments of starts over " + n_units +
                                               " units, most of 10 (ms)",
                                   most, 1000, "1 s", false, 1);
  velmora::bench::print_bench_line(kBench,
                                   "exit after a signal during a start over " + n_units + " units, median of 10 (ms)",
                                   sorted[sorted.size() / 2], idle, "a signal while serving, best of 3", false, NAN);
  // Context: before its first code a signal ends the process by its default
  // action, however the daemon is written.
  std::sort(alive.begin(), alive.end());
  velmora::bench::print_bench_line(kBench,
                                   "time from the spawn to the daemon's first code (stop signals blocked), "
                                   "most of 10, context (ms)",
                                   alive.back(), NAN, "-", false, NAN);
  fs::remove_all(root);
  return 0;
}
