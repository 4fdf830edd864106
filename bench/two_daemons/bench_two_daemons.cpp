// Two daemons on one root, as two agent sessions sharing a research folder.
// Daemon B serves its own small workspace; a large stored workspace (300,000
// units, BENCH_TWO_DAEMONS_UNITS for another size) is added to the folder,
// and daemon A starts over it, writing every one of its units to the shared
// index while B authors claims, one call after the other, beginning one every
// 50 ms at most (BENCH_TWO_DAEMONS_PACE_MS; 0 for no pause). Measured,
// against their goals:
//   - B's authoring during A's start: p99 and the slowest call;
//   - A's start beside B's authoring, against the same start beside an idle B;
//   - the largest -wal file under rag/ and workspaces/ seen during the start,
//     against half its database at the end of the start or 16 MiB, whichever
//     is larger (where the daemons start the log over).
// Then one more start of A, while B queries the shared index instead
// (velmora_rag_query with hybrid on, in words every unit holds and in the
// stored workspace's own words, and velmora_retrieve) in 4 streams at once
// (BENCH_TWO_DAEMONS_STREAMS), each call right after the last; with
// BENCH_TWO_DAEMONS_QUERY_PACE_MS, first a start beside one stream of those
// three calls every that many ms (3000 shows the logs beside a reader that
// comes and goes). Measured:
// the queries' p99 and slowest call, the calls that answered without an
// error, each -wal's peak against the same bound, and A's start beside the
// 4 streams against its start beside an idle B.
// After every start, once both daemons have exited 0, nothing may be left
// under rag/ and workspaces/ that an exit should remove: no -wal, -shm or
// -journal file (SQLite's), no *.tmp file (an atomic write's, or Xapian's
// during a commit). BENCH_TWO_DAEMONS_QUERIES=0 leaves the query starts out.
// Both daemons use the stand-in ML worker of bench/startup, which answers at
// once, so the figures are the daemons' own. The stored workspace is kept in
// <build>/bench-data between runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../bench_daemon.hpp"
#include "../bench_line.hpp"
#include "../stored_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::bench::BenchDaemon;
using Clock = std::chrono::steady_clock;

constexpr const char* kBench = "two daemons";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

[[noreturn]] void fail(const std::string& what) { velmora::bench::bench_failed(kBench, what); }

// Every regular file under `dir`, as paths relative to `root`. Files come
// and go while a daemon runs: what vanishes mid-walk is skipped.
std::vector<fs::path> files_under(const fs::path& root, const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) out.push_back(it->path().lexically_relative(root));
  }
  return out;
}

// A file an exit 0 of every daemon should have removed.
bool should_have_gone(const fs::path& rel) {
  const std::string name = rel.filename().string();
  return name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal") || name.ends_with(".tmp");
}

// What B does while A starts.
enum class Load { Idle, Authoring, Querying };

struct Wal {
  std::uintmax_t peak = 0;  // the largest size seen during A's start
  std::uintmax_t db = 0;    // its database's size at the end of the start
};

struct Trial {
  double start_seconds = 0;
  std::vector<double> authoring;  // calls begun during A's start, seconds each
  std::vector<double> queries;    // the same for queries
  std::size_t queries_failed = 0;
  std::string first_failure;
  double slowest[2] = {0, 0};  // velmora_rag_query's and velmora_retrieve's slowest call
  // Every -wal seen, by its path under the root, with B's and A's workspace
  // named by their role ("workspaces/<B>.sqlite-wal") so trials compare.
  std::map<std::string, Wal> wal;
  std::vector<std::string> left;  // files that should have gone, after both exited
  std::uintmax_t left_bytes = 0;
};

// The log's bound as the daemons keep it: started over once longer than
// half its database or 16 MiB, so at most the larger of the two.
double wal_bound_mib(std::uintmax_t db) { return std::max(mib(db) / 2, 16.0); }

// One start of A over a root holding B's workspace and the stored one. With
// Load::Querying, `streams` threads of B's calls, each beginning a round of
// three calls every `pace` at most.
Trial run_trial(const fs::path& base, const fs::path& stored, Load load, std::chrono::milliseconds pace,
                int streams = 1) {
  const fs::path root = base / "root";
  fs::remove_all(root);
  fs::create_directories(root / "workspaces");
  fs::create_directories(root / "home");
  fs::create_directories(root / "library");
  const fs::path rag = root / "rag";

  BenchDaemon b(kBench, "BENCH_TWO_DAEMONS_DAEMON", root, root / "b.log");
  b.initialize();
  std::string b_workspace;
  for (const auto& e : fs::directory_iterator(root / "workspaces"))
    if (e.path().extension() == ".sqlite") b_workspace = e.path().stem().string();
  // Only B's own workspace was there when it started; A binds the big one.
  fs::copy_file(stored, root / "workspaces" / stored.filename());
  const std::string big = stored.stem().string();
  auto role_of = [&](const fs::path& rel) {
    std::string s = rel.string();
    for (const auto& [id, role] : {std::pair{b_workspace, std::string("<B>")}, std::pair{big, std::string("<A>")}})
      if (!id.empty())
        if (const auto at = s.find(id); at != std::string::npos) s.replace(at, id.size(), role);
    return s;
  };

  Trial t;
  std::mutex t_mu;
  std::atomic<bool> a_running{false}, stop{false};
  std::atomic<long> id{100};
  auto call = [&](const std::string& tool, const std::string& arguments, std::string& reply) {
    return b.call(++id, tool, arguments, reply);
  };
  // B's workspace holds a few claims of its own for velmora_retrieve to find.
  if (load == Load::Querying)
    for (int i = 0; i < 10; ++i) {
      std::string reply;
      (void)call("velmora_author_claim",
                 R"({"text":"Table 3 of this work reports the effect )" + std::to_string(i) + R"( in every cohort.","evidence":[]})",
                 reply);
      if (BenchDaemon::is_error(reply)) fail("authoring failed: " + reply.substr(0, 400));
    }
  // A round of B's queries: the fused search in words every unit holds and
  // in the stored workspace's own words (one claim's number among them), and
  // the workspace's own search without NLI (the stand-in worker has none).
  auto query_stream = [&](int stream) {
    std::size_t claim = 4711 + 100'000 * static_cast<std::size_t>(stream);
    while (!stop) {
      const auto t0 = Clock::now();
      const std::pair<std::string, std::string> round[] = {
          {"velmora_rag_query", R"({"text":"the effect in","k":10,"hybrid":true})"},
          {"velmora_retrieve", R"({"query":"table 3 reports the effect","top_k":10,"nli_top_n":0})"},
          {"velmora_rag_query",
           R"({"text":"cohorts studied in claim )" + std::to_string(claim++ % 150'000) + R"(","k":10,"hybrid":true})"}};
      for (const auto& [tool, arguments] : round) {
        if (stop) break;
        const bool during = a_running;
        std::string reply;
        const double s = call(tool, arguments, reply);
        if (!during) continue;
        std::lock_guard lock(t_mu);
        t.queries.push_back(s);
        double& slowest = t.slowest[tool == "velmora_rag_query" ? 0 : 1];
        slowest = std::max(slowest, s);
        if (BenchDaemon::is_error(reply) && t.queries_failed++ == 0)
          t.first_failure = tool + ": " + reply.substr(0, 400);
      }
      while (!stop && Clock::now() < t0 + pace) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto author_stream = [&] {
    while (!stop) {
      const bool during = a_running;
      const auto t0 = Clock::now();
      std::string reply;
      const double s = call("velmora_author_claim",
                            R"({"text":"Authored claim )" + std::to_string(id + 1) +
                                R"( holds beside the other session's start.","evidence":[]})",
                            reply);
      if (BenchDaemon::is_error(reply)) fail("authoring failed: " + reply.substr(0, 400));
      if (during) t.authoring.push_back(s);
      std::this_thread::sleep_until(t0 + pace);
    }
  };
  std::vector<std::thread> threads;
  if (load == Load::Querying)
    for (int i = 0; i < streams; ++i) threads.emplace_back(query_stream, i);
  if (load == Load::Authoring) threads.emplace_back(author_stream);
  std::thread watcher([&] {
    while (!stop) {
      if (a_running)
        for (const fs::path& dir : {rag, root / "workspaces"})
          for (const fs::path& rel : files_under(root, dir))
            if (rel.filename().string().ends_with("-wal")) {
              Wal& w = t.wal[role_of(rel)];
              w.peak = std::max(w.peak, size_or_zero(root / rel));
            }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // B's calls under way
  const auto t0 = Clock::now();
  a_running = true;
  std::optional<BenchDaemon> a;
  a.emplace(kBench, "BENCH_TWO_DAEMONS_DAEMON", root, root / "a.log", std::vector<std::string>{"--workspace", big});
  a->initialize();
  t.start_seconds = seconds_since(t0);
  a_running = false;
  stop = true;
  for (auto& th : threads) th.join();
  watcher.join();
  for (auto& [rel, w] : t.wal) {
    // The database beside the log, named as the watcher named the log.
    std::string db = rel.substr(0, rel.size() - 4);
    for (const auto& [role, id] : {std::pair{std::string("<B>"), b_workspace}, std::pair{std::string("<A>"), big}})
      if (const auto at = db.find(role); at != std::string::npos) db.replace(at, role.size(), id);
    w.db = size_or_zero(root / db);
  }

  if (const int sa = a->end(); sa != 0) fail("A exited with status " + std::to_string(sa));
  if (const int sb = b.end(); sb != 0) fail("B exited with status " + std::to_string(sb));
  for (const fs::path& dir : {rag, root / "workspaces"})
    for (const fs::path& rel : files_under(root, dir))
      if (should_have_gone(rel)) {
        t.left.push_back(role_of(rel));
        t.left_bytes += size_or_zero(root / rel);
      }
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

// Each -wal's peak and database, printed.
std::string wal_text(const Trial& t) {
  std::string out;
  char buf[256];
  for (const auto& [rel, w] : t.wal) {
    std::snprintf(buf, sizeof buf, "%s%s %.1f MiB (database %.1f MiB)", out.empty() ? "" : ", ", rel.c_str(),
                  mib(w.peak), mib(w.db));
    out += buf;
  }
  return out.empty() ? "none" : out;
}

std::string left_text(const Trial& t) {
  if (t.left.empty()) return "nothing left";
  std::string out = "left after both exited:";
  for (const auto& f : t.left) out += " " + f;
  return out;
}

// The worst peak of each -wal against its bound, over trials.
struct WorstWal {
  std::map<std::string, Wal> by_file;
  void add(const Trial& t) {
    for (const auto& [rel, w] : t.wal) {
      auto [it, fresh] = by_file.try_emplace(rel, w);
      if (!fresh && mib(w.peak) / wal_bound_mib(w.db) > mib(it->second.peak) / wal_bound_mib(it->second.db))
        it->second = w;
    }
  }
  void rows(const std::string& during) const {
    for (const auto& [rel, w] : by_file)
      row("two daemons: peak " + rel + " " + during + " (MiB)", mib(w.peak), wal_bound_mib(w.db),
          "half its database at the end, or 16 MiB", 1);
  }
};

}  // namespace

int main() {
  const std::size_t units = std::getenv("BENCH_TWO_DAEMONS_UNITS")
                                ? std::strtoull(std::getenv("BENCH_TWO_DAEMONS_UNITS"), nullptr, 10)
                                : 300'000;
  // One call begun every `pace` at most (0: one right after the other).
  const std::chrono::milliseconds pace(
      std::getenv("BENCH_TWO_DAEMONS_PACE_MS") ? std::strtoll(std::getenv("BENCH_TWO_DAEMONS_PACE_MS"), nullptr, 10)
                                               : 50);
  const fs::path data = VELMORA_BENCH_DATA_DIR;
  const fs::path base = data / "two-daemons";
  fs::create_directories(base);
  const fs::path stored_root = velmora::bench::workspace_root(data / "stored", units);
  fs::path stored;
  for (const auto& e : fs::directory_iterator(stored_root / "workspaces"))
    if (e.path().extension() == ".sqlite") stored = e.path();
  if (stored.empty()) fail("no stored workspace in " + stored_root.string());

  // Alone and beside authoring, alternated; the median start of each (on a
  // shared machine one start differs from the next by a tenth).
  const int repeats = std::getenv("BENCH_TWO_DAEMONS_REPEATS") ? std::atoi(std::getenv("BENCH_TWO_DAEMONS_REPEATS")) : 3;
  std::vector<double> alone, beside, calls;
  WorstWal authoring_wal;
  std::size_t left = 0;
  std::uintmax_t left_bytes = 0;
  auto count_left = [&](const Trial& t) {
    left += t.left.size();
    left_bytes += t.left_bytes;
  };
  for (int r = 0; r < repeats; ++r) {
    const Trial idle = run_trial(base, stored, Load::Idle, pace);
    std::printf("start over %zu units beside an idle daemon: %.3f s; %s\n", units, idle.start_seconds,
                left_text(idle).c_str());
    alone.push_back(idle.start_seconds);
    count_left(idle);
    const Trial t = run_trial(base, stored, Load::Authoring, pace);
    std::printf("start over %zu units beside authoring: %.3f s; %zu calls, p50 %.3f s, p90 %.3f s, p99 %.3f s, "
                "max %.3f s; peak -wal: %s; %s\n",
                units, t.start_seconds, t.authoring.size(), percentile(t.authoring, 0.5), percentile(t.authoring, 0.9),
                percentile(t.authoring, 0.99), percentile(t.authoring, 1), wal_text(t).c_str(), left_text(t).c_str());
    std::fflush(stdout);
    beside.push_back(t.start_seconds);
    calls.insert(calls.end(), t.authoring.begin(), t.authoring.end());
    authoring_wal.add(t);
    count_left(t);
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
  authoring_wal.rows("during that start");

  const bool queries =
      !(std::getenv("BENCH_TWO_DAEMONS_QUERIES") && std::string(std::getenv("BENCH_TWO_DAEMONS_QUERIES")) == "0");
  if (queries) {
    const long query_pace_ms = std::getenv("BENCH_TWO_DAEMONS_QUERY_PACE_MS")
                                   ? std::strtol(std::getenv("BENCH_TWO_DAEMONS_QUERY_PACE_MS"), nullptr, 10)
                                   : 0;
    const int streams =
        std::getenv("BENCH_TWO_DAEMONS_STREAMS") ? std::atoi(std::getenv("BENCH_TWO_DAEMONS_STREAMS")) : 4;
    WorstWal query_wal;
    std::size_t query_calls = 0, query_failed = 0;
    struct Run {
      std::chrono::milliseconds pace;
      int streams;
    };
    std::vector<Run> runs;
    if (query_pace_ms > 0) runs.push_back({std::chrono::milliseconds(query_pace_ms), 1});
    runs.push_back({std::chrono::milliseconds(0), streams});
    for (const Run& run : runs) {
      const Trial t = run_trial(base, stored, Load::Querying, run.pace, run.streams);
      const std::string how =
          run.pace.count() > 0
              ? std::to_string(run.streams) + " stream" + (run.streams > 1 ? "s" : "") + " of a round every " +
                    std::to_string(run.pace.count()) + " ms"
              : std::to_string(run.streams) + " stream" + (run.streams > 1 ? "s" : "") + " without pause";
      std::printf("start over %zu units beside queries, %s: %.3f s; %zu calls, p50 %.3f s, p99 %.3f s, max %.3f s, "
                  "%zu failed; peak -wal: %s; %s\n",
                  units, how.c_str(), t.start_seconds, t.queries.size(), percentile(t.queries, 0.5),
                  percentile(t.queries, 0.99), percentile(t.queries, 1), t.queries_failed, wal_text(t).c_str(),
                  left_text(t).c_str());
      std::printf("  slowest velmora_rag_query %.3f s, slowest velmora_retrieve %.3f s\n", t.slowest[0], t.slowest[1]);
      if (!t.first_failure.empty()) std::printf("first failed query: %s\n", t.first_failure.c_str());
      std::fflush(stdout);
      const std::string during = "while the other's start writes " + n + " units, " + how;
      if (t.queries.empty()) {
        std::printf("  no query was made during that start: no query rows\n");
      } else {
        row("two daemons: query p99 " + during + " (s)", percentile(t.queries, 0.99), 0.1, "goal", 1);
        row("two daemons: slowest query " + during + " (s)", percentile(t.queries, 1), 0.5, "goal", 1);
      }
      if (run.pace.count() == 0)
        row("two daemons: start writing " + n + " units beside " + how + " (s)", t.start_seconds,
            percentile(alone, 0.5), "the median start beside an idle daemon", 1.2);
      query_calls += t.queries.size();
      query_failed += t.queries_failed;
      query_wal.add(t);
      count_left(t);
    }
    velmora::bench::print_bench_line("two_daemons",
                                     "two daemons: queries answered without an error during those starts",
                                     static_cast<double>(query_calls - query_failed), static_cast<double>(query_calls),
                                     "the queries made", true, 1);
    query_wal.rows("during the starts beside queries");
  }
  std::printf("files left after both daemons exited 0, over every start: %zu (%.2f MiB)\n", left, mib(left_bytes));
  row("two daemons: files left after both exit 0 that should have gone (-wal, -shm, -journal, *.tmp), every start",
      static_cast<double>(left), 1, "a single file", 0);
  return 0;
}
