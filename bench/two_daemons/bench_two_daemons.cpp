// Two daemons on one root, as two agent sessions sharing a research folder.
// Daemon B serves its own small workspace; a large stored workspace (300,000
// units, BENCH_TWO_DAEMONS_UNITS for another size) is added to the folder,
// and daemon A starts over it, writing every one of its units to the shared
// index while B authors claims, one call after the other, beginning one every
// 50 ms at most (BENCH_TWO_DAEMONS_PACE_MS; 0 for no pause). Measured,
// against their goals:
//   - B's authoring during A's start: p99 and the slowest call;
//   - A's start beside B's authoring, against the same start beside an idle B;
//   - the largest registry.sqlite-wal and lexical.fts5-wal seen during the
//     start, against each database's size at its end;
//   - the largest -wal file left once both daemons have exited.
// Both daemons use the stand-in ML worker of bench/startup, which answers at
// once, so the figures are the daemons' own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "two daemons: %s\n", what.c_str());
  std::exit(1);
}

// `velmora-daemon --mcp` over `root` on pipes, its stderr in `log`.
class Daemon {
 public:
  Daemon(const fs::path& root, const fs::path& log, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // BENCH_TWO_DAEMONS_DAEMON runs another build of the daemon (an earlier one, to compare).
      const char* daemon =
          std::getenv("BENCH_TWO_DAEMONS_DAEMON") ? std::getenv("BENCH_TWO_DAEMONS_DAEMON") : VELMORA_BENCH_DAEMON;
      velmora::bench::exec_bench_daemon(daemon, root, log, in[0], out[1], {in[1], out[0]}, args);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    if (pid_ > 0) (void)end();
  }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) fail("write to the daemon");
  }
  // The next answer line; fails the bench when the daemon closes stdout.
  std::string line() {
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char b[65536];
      const ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) fail("the daemon closed its output");
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // The answer to request `id` (notifications in between are skipped).
  std::string answer(long id) {
    const std::string key = "\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string l = line();
      if (l.find(key) != std::string::npos) return l;
    }
  }
  void initialize() {
    send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})");
    if (answer(1).find("\"result\"") == std::string::npos) fail("no initialize answer");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  // Closes stdin and waits for the exit status.
  int end() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::close(from_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

struct Trial {
  double start_seconds = 0;
  std::vector<double> authoring;  // calls begun during A's start, seconds each
  std::uintmax_t peak_wal[2] = {0, 0};
  std::uintmax_t db_size[2] = {0, 0};
  std::uintmax_t wal_after_exit = 0;
};

const char* const kFiles[2] = {"registry.sqlite", "lexical.fts5"};

// One start of A over a root holding B's workspace and the stored one.
Trial run_trial(const fs::path& base, const fs::path& stored, bool authoring, std::chrono::milliseconds pace) {
  const fs::path root = base / "root";
  fs::remove_all(root);
  fs::create_directories(root / "workspaces");
  fs::create_directories(root / "home");
  fs::create_directories(root / "library");
  const fs::path rag = root / "rag";

  Daemon b(root, root / "b.log", {});
  b.initialize();
  // Only B's own workspace was there when it started; A binds the big one.
  fs::copy_file(stored, root / "workspaces" / stored.filename());
  const std::string big = stored.stem().string();

  Trial t;
  std::atomic<bool> a_running{false}, stop{false};
  std::thread author([&] {
    long id = 100;
    while (!stop) {
      if (!authoring) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const bool during = a_running;
      const auto t0 = Clock::now();
      ++id;
      b.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"velmora_author_claim","arguments":{"text":"Authored claim )" +
             std::to_string(id) + R"( holds beside the other session's start.","evidence":[]}}})");
      const std::string reply = b.answer(id);
      const double s = seconds_since(t0);
      if (reply.find("\"isError\":true") != std::string::npos || reply.find("\"error\":{") != std::string::npos)
        fail("authoring failed: " + reply.substr(0, 400));
      if (during) t.authoring.push_back(s);
      std::this_thread::sleep_until(t0 + pace);
    }
  });
  std::thread watcher([&] {
    while (!stop) {
      if (a_running)
        for (int i = 0; i < 2; ++i)
          t.peak_wal[i] = std::max(t.peak_wal[i], size_or_zero(rag / (std::string(kFiles[i]) + "-wal")));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // B's authoring under way
  const auto t0 = Clock::now();
  a_running = true;
  std::optional<Daemon> a;
  a.emplace(root, root / "a.log", std::vector<std::string>{"--workspace", big});
  a->initialize();
  t.start_seconds = seconds_since(t0);
  a_running = false;
  stop = true;
  author.join();
  watcher.join();
  for (int i = 0; i < 2; ++i) t.db_size[i] = size_or_zero(rag / kFiles[i]);

  if (const int sa = a->end(); sa != 0) fail("A exited with status " + std::to_string(sa));
  if (const int sb = b.end(); sb != 0) fail("B exited with status " + std::to_string(sb));
  for (const char* f : kFiles) t.wal_after_exit = std::max(t.wal_after_exit, size_or_zero(rag / (std::string(f) + "-wal")));
  return t;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void row(const std::string& metric, double ours, double peer, const std::string& peer_name, double goal) {
  velmora::bench::print_bench_line("two_daemons", metric, ours, peer, peer_name, false, goal);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::size_t units = std::getenv("BENCH_TWO_DAEMONS_UNITS")
                                ? std::strtoull(std::getenv("BENCH_TWO_DAEMONS_UNITS"), nullptr, 10)
                                : 300'000;
  // One call begun every `pace` at most (0: one right after the other).
  const std::chrono::milliseconds pace(
      std::getenv("BENCH_TWO_DAEMONS_PACE_MS") ? std::strtoll(std::getenv("BENCH_TWO_DAEMONS_PACE_MS"), nullptr, 10)
                                               : 50);
  const fs::path base = fs::temp_directory_path() / "velmora-bench-two-daemons";
  fs::create_directories(base);
  const fs::path stored_root = velmora::bench::workspace_root(base, units);
  fs::path stored;
  for (const auto& e : fs::directory_iterator(stored_root / "workspaces"))
    if (e.path().extension() == ".sqlite") stored = e.path();
  if (stored.empty()) fail("no stored workspace in " + stored_root.string());

  // Alone and beside authoring, alternated; the median start of each (on a
  // shared machine one start differs from the next by a tenth).
  const int repeats = std::getenv("BENCH_TWO_DAEMONS_REPEATS") ? std::atoi(std::getenv("BENCH_TWO_DAEMONS_REPEATS")) : 3;
  std::vector<double> alone, beside, calls;
  std::uintmax_t peak[2] = {0, 0}, db[2] = {0, 0}, left = 0;
  for (int r = 0; r < repeats; ++r) {
    const Trial idle = run_trial(base, stored, false, pace);
    std::printf("start over %zu units beside an idle daemon: %.3f s\n", units, idle.start_seconds);
    alone.push_back(idle.start_seconds);
    const Trial t = run_trial(base, stored, true, pace);
    std::printf("start over %zu units beside authoring: %.3f s; %zu calls, p50 %.3f s, p90 %.3f s, p99 %.3f s, "
                "max %.3f s; peak -wal %.1f MiB (registry, database %.1f MiB), %.1f MiB (lexical, database %.1f "
                "MiB); largest -wal after exit %.2f MiB\n",
                units, t.start_seconds, t.authoring.size(), percentile(t.authoring, 0.5), percentile(t.authoring, 0.9),
                percentile(t.authoring, 0.99), percentile(t.authoring, 1),
                mib(t.peak_wal[0]), mib(t.db_size[0]), mib(t.peak_wal[1]), mib(t.db_size[1]), mib(t.wal_after_exit));
    std::fflush(stdout);
    beside.push_back(t.start_seconds);
    calls.insert(calls.end(), t.authoring.begin(), t.authoring.end());
    for (int i = 0; i < 2; ++i) {
      // Each trial's peak against its own database.
      if (r == 0 || mib(t.peak_wal[i]) / std::max(1.0, mib(t.db_size[i])) >
                        mib(peak[i]) / std::max(1.0, mib(db[i]))) {
        peak[i] = t.peak_wal[i];
        db[i] = t.db_size[i];
      }
    }
    left = std::max(left, std::max(idle.wal_after_exit, t.wal_after_exit));
  }
  const auto over = std::count_if(calls.begin(), calls.end(), [](double s) { return s > 0.5; });
  std::printf("authoring during the starts: %zu calls, %td over 0.5 s\n", calls.size(), over);

  const std::string n = std::to_string(units);
  row("two daemons: authoring p99 while the other's start writes " + n + " units (s)", percentile(calls, 0.99), 0.2,
      "goal", 1);
  row("two daemons: slowest authoring call while the other's start writes " + n + " units (s)",
      percentile(calls, 1), 0.5, "goal", 1);
  row("two daemons: start writing " + n + " units beside the other's authoring, median (s)", percentile(beside, 0.5),
      percentile(alone, 0.5), "the same start beside an idle daemon", 1.1);
  for (int i = 0; i < 2; ++i)
    row(std::string("two daemons: peak ") + kFiles[i] + "-wal during that start (MiB)", mib(peak[i]), mib(db[i]),
        std::string(kFiles[i]) + " at its end", 1);
  row("two daemons: largest -wal left after both exit (MiB)", mib(left), 4, "goal", 1);
  return 0;
}
