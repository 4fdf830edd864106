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
// Then two more starts of A, while B queries the shared index instead
// (velmora_rag_query with hybrid on, then velmora_retrieve): a pair every 3 s
// (BENCH_TWO_DAEMONS_QUERY_PACE_MS), then one call right after the other.
// Measured: the queries' p99 and slowest call, the calls that answered
// without an error, and each -wal's peak against half its database at the
// end of the start or 16 MiB, whichever is larger (where the daemons start
// the log over). BENCH_TWO_DAEMONS_QUERIES=0 leaves these two starts out.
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
      // No answer for minutes is a daemon that hangs: fail rather than wait.
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 600'000) == 0) fail("no answer from the daemon within 600 s");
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

// What B does while A starts.
enum class Load { Idle, Authoring, Querying };

struct Trial {
  double start_seconds = 0;
  std::vector<double> authoring;  // calls begun during A's start, seconds each
  std::vector<double> queries;    // the same for queries
  std::size_t queries_failed = 0;
  std::string first_failure;
  double slowest[2] = {0, 0};  // velmora_rag_query's and velmora_retrieve's slowest call
  std::uintmax_t peak_wal[2] = {0, 0};
  std::uintmax_t db_size[2] = {0, 0};
  std::uintmax_t wal_after_exit = 0;
};

const char* const kFiles[2] = {"registry.sqlite", "lexical.fts5"};

// One start of A over a root holding B's workspace and the stored one.
Trial run_trial(const fs::path& base, const fs::path& stored, Load load, std::chrono::milliseconds pace) {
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
  // One call to B: its answer in `reply`, its time in seconds returned.
  long id = 100;
  auto call = [&](const std::string& tool, const std::string& arguments, std::string& reply) {
    const auto t0 = Clock::now();
    ++id;
    b.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + arguments + "}}");
    reply = b.answer(id);
    return seconds_since(t0);
  };
  auto is_error = [](const std::string& reply) {
    return reply.find("\"isError\":true") != std::string::npos || reply.find("\"error\":{") != std::string::npos;
  };
  // B's workspace holds a few claims of its own for velmora_retrieve to find.
  if (load == Load::Querying)
    for (int i = 0; i < 10; ++i) {
      std::string reply;
      (void)call("velmora_author_claim",
                 R"({"text":"Table 3 of this work reports the effect )" + std::to_string(i) + R"( in every cohort.","evidence":[]})",
                 reply);
      if (is_error(reply)) fail("authoring failed: " + reply.substr(0, 400));
    }
  std::thread author([&] {
    while (!stop) {
      if (load == Load::Querying) {
        // A pair of queries every `pace`: the fused search, and the
        // workspace's own search without NLI (the stand-in worker has none).
        const auto t0 = Clock::now();
        int which = 0;
        for (const auto& [tool, arguments] :
             {std::pair<std::string, std::string>{"velmora_rag_query",
                                                  R"({"text":"the measured effect across cohorts","k":10,"hybrid":true})"},
              {"velmora_retrieve", R"({"query":"table 3 reports the effect","top_k":10,"nli_top_n":0})"}}) {
          const bool during = a_running;
          std::string reply;
          const double s = call(tool, arguments, reply);
          if (!during) {
            ++which;
            continue;
          }
          t.queries.push_back(s);
          t.slowest[which] = std::max(t.slowest[which], s);
          ++which;
          if (is_error(reply)) {
            if (t.queries_failed++ == 0) t.first_failure = tool + ": " + reply.substr(0, 400);
          }
        }
        while (!stop && Clock::now() < t0 + pace) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (load != Load::Authoring) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const bool during = a_running;
      const auto t0 = Clock::now();
      std::string reply;
      const double s = call("velmora_author_claim",
                            R"({"text":"Authored claim )" + std::to_string(id + 1) +
                                R"( holds beside the other session's start.","evidence":[]})",
                            reply);
      if (is_error(reply)) fail("authoring failed: " + reply.substr(0, 400));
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
    const Trial idle = run_trial(base, stored, Load::Idle, pace);
    std::printf("start over %zu units beside an idle daemon: %.3f s\n", units, idle.start_seconds);
    alone.push_back(idle.start_seconds);
    const Trial t = run_trial(base, stored, Load::Authoring, pace);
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

  if (std::getenv("BENCH_TWO_DAEMONS_QUERIES") && std::string(std::getenv("BENCH_TWO_DAEMONS_QUERIES")) == "0")
    return 0;
  const std::chrono::milliseconds query_pace(std::getenv("BENCH_TWO_DAEMONS_QUERY_PACE_MS")
                                                 ? std::strtoll(std::getenv("BENCH_TWO_DAEMONS_QUERY_PACE_MS"), nullptr, 10)
                                                 : 3000);
  // The log's bound as the daemons keep it: started over once longer than
  // half its database or 16 MiB, so at most the larger of the two.
  auto wal_bound = [](std::uintmax_t db) { return std::max(mib(db) / 2, 16.0); };
  double worst[2] = {0, 0}, worst_bound[2] = {16, 16};
  std::size_t query_calls = 0, query_failed = 0;
  for (const auto pace_of_run : {query_pace, std::chrono::milliseconds(0)}) {
    const Trial t = run_trial(base, stored, Load::Querying, pace_of_run);
    const std::string how = pace_of_run.count() > 0
                                ? "a pair every " + std::to_string(pace_of_run.count()) + " ms"
                                : std::string("one call after the other");
    std::printf("start over %zu units beside queries, %s: %.3f s; %zu calls, p50 %.3f s, p99 %.3f s, max %.3f s, "
                "%zu failed; peak -wal %.1f MiB (registry, database %.1f MiB), %.1f MiB (lexical, database %.1f "
                "MiB); largest -wal after exit %.2f MiB\n",
                units, how.c_str(), t.start_seconds, t.queries.size(), percentile(t.queries, 0.5),
                percentile(t.queries, 0.99), percentile(t.queries, 1), t.queries_failed, mib(t.peak_wal[0]),
                mib(t.db_size[0]), mib(t.peak_wal[1]), mib(t.db_size[1]), mib(t.wal_after_exit));
    std::printf("  slowest velmora_rag_query %.3f s, slowest velmora_retrieve %.3f s\n", t.slowest[0], t.slowest[1]);
    if (!t.first_failure.empty()) std::printf("first failed query: %s\n", t.first_failure.c_str());
    std::fflush(stdout);
    const std::string during = "while the other's start writes " + n + " units, " + how;
    row("two daemons: query p99 " + during + " (s)", percentile(t.queries, 0.99), 0.5, "goal", 1);
    row("two daemons: slowest query " + during + " (s)", percentile(t.queries, 1), 1, "goal", 1);
    query_calls += t.queries.size();
    query_failed += t.queries_failed;
    for (int i = 0; i < 2; ++i) {
      const double ratio = mib(t.peak_wal[i]) / wal_bound(t.db_size[i]);
      if (ratio > worst[i] / worst_bound[i]) {
        worst[i] = mib(t.peak_wal[i]);
        worst_bound[i] = wal_bound(t.db_size[i]);
      }
    }
  }
  velmora::bench::print_bench_line("two_daemons", "two daemons: queries answered without an error during those starts",
                                   static_cast<double>(query_calls - query_failed), static_cast<double>(query_calls),
                                   "the queries made", true, 1);
  for (int i = 0; i < 2; ++i)
    row(std::string("two daemons: peak ") + kFiles[i] + "-wal during the starts beside queries (MiB)", worst[i],
        worst_bound[i], std::string("half ") + kFiles[i] + " at its end, or 16 MiB", 1);
  return 0;
}
