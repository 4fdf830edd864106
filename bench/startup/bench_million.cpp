// A research root of a million units, as an agent host meets it when it
// starts the daemon at every session: one stored workspace of 1,000,000
// units (BENCH_MILLION_UNITS; each claim gives two, its assertion and its
// evidence span), made once and kept in <build>/bench-data.
//
// The run that makes it (or any run with BENCH_MILLION_FIRST_START=1): a
// first start over it without rag/ (the stand-in worker of bench/startup
// answering at once), timed to its `initialize` answer, as context against
// the first-start floor (start_floor.hpp, the pipe pass in
// parts of 2,048 vectors as the start asks for them). Each run: restarts over
// what it left (BENCH_MILLION_REPEATS, 3) with the stand-in at 4 ms a text,
// as a MiniLM-class model on a few cores, each timed to `initialize`,
// its peak memory read and the texts sent to the worker counted (but for
// the model check's one); after each
// restart's `initialize`, hybrid `velmora_rag_query` calls (k 10) in words
// every unit holds and in an evidence span's own words (its number among
// words every span holds), alternated, the first two of each session kept
// apart as the first queries after `initialize`, then the same queries
// dense-only. The peer: Xapian's bare top-10 over the same texts and words
// (bench/rag/xapian_peer.hpp) plus the dense-only p50.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../bench_daemon.hpp"
#include "../bench_line.hpp"
#include "../stored_workspace.hpp"
#include "start_floor.hpp"
#include "stored_peer.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::bench::BenchDaemon;
using Clock = std::chrono::steady_clock;

constexpr const char* kBench = "million";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}
double median(const std::vector<double>& v) { return percentile(v, 0.5); }

// The texts sent to the worker, but for the one each start embeds to check
// the worker's model.
std::size_t texts_counted(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0, total = 0;
  while (in >> n) total += n;
  return total == 0 ? 0 : total - 1;
}

// Words every unit's text holds.
const std::string kCommonWords = "the effect in";
// An evidence span's own words: its number among words every span holds.
std::string span_words(std::size_t i) {
  return "evidence " + std::to_string(i) + " table reports the effect in every cohort";
}

std::string query_arguments(const std::string& text, bool hybrid) {
  return R"({"text":")" + text + R"(","k":10,"hybrid":)" + (hybrid ? "true" : "false") + "}";
}

// The workspace copied into a root of its own, whose rag/ this bench makes.
fs::path million_root(const fs::path& data, std::size_t units) {
  const fs::path stored = velmora::bench::workspace_root(data / "stored", units);
  const fs::path root = data / ("million-" + std::to_string(units));
  if (fs::exists(root / "ready")) return root;
  fs::remove_all(root);
  for (const char* sub : {"workspaces", "home", "library"}) fs::create_directories(root / sub);
  for (const auto& e : fs::directory_iterator(stored / "workspaces"))
    if (e.path().extension() == ".sqlite") fs::copy_file(e.path(), root / "workspaces" / e.path().filename());
  std::ofstream(root / "ready") << "ok\n";
  return root;
}

struct Start {
  double seconds = 0;
  long hwm_kib = 0;
  std::size_t texts = 0;
};

// Queries made in one session after its `initialize`, in ms.
struct Queries {
  std::vector<double> hybrid[2], dense[2];  // [0] words every unit holds, [1] a span's own words
  double first[2] = {0, 0};                 // the first hybrid query of each kind after `initialize`
};

class Session {
 public:
  Session(const fs::path& root, double ms_per_text, const fs::path& counts) {
    ::setenv("BENCH_UV_MS_PER_TEXT", std::to_string(ms_per_text).c_str(), 1);
    ::setenv("BENCH_UV_COUNT_FILE", counts.c_str(), 1);
    fs::remove(counts);
    const auto t0 = Clock::now();
    daemon_.emplace(kBench, "BENCH_MILLION_DAEMON", root, root / "daemon.log");
    daemon_->initialize();
    start_.seconds = seconds_since(t0);
    start_.hwm_kib = velmora::bench::vm_hwm_kib(daemon_->pid());
    start_.texts = texts_counted(counts);
  }
  [[nodiscard]] const Start& start() const { return start_; }

  double query(const std::string& text, bool hybrid) {
    std::string reply;
    const double s = daemon_->call(next_id_++, "velmora_rag_query", query_arguments(text, hybrid), reply);
    if (BenchDaemon::is_error(reply) || reply.find("\"result\"") == std::string::npos)
      velmora::bench::bench_failed(kBench, "query failed: " + reply.substr(0, 400));
    return s * 1000;
  }

  Queries queries(std::size_t units, std::size_t& next_span, int rounds) {
    Queries q;
    auto own = [&] { return span_words(next_span++ * 7919 % (units / 2)); };
    q.first[0] = query(kCommonWords, true);
    q.first[1] = query(own(), true);
    for (int i = 0; i < rounds; ++i) {
      q.hybrid[0].push_back(query(kCommonWords, true));
      q.hybrid[1].push_back(query(own(), true));
    }
    for (int i = 0; i < rounds; ++i) {
      q.dense[0].push_back(query(kCommonWords, false));
      q.dense[1].push_back(query(own(), false));
    }
    return q;
  }

  void end() {
    if (const int rc = daemon_->end(); rc != 0)
      velmora::bench::bench_failed(kBench, "the daemon exited with " + std::to_string(rc));
  }

 private:
  std::optional<BenchDaemon> daemon_;
  Start start_;
  long next_id_ = 100;
};

}  // namespace

int main() {
  const std::size_t units =
      std::getenv("BENCH_MILLION_UNITS") ? std::strtoull(std::getenv("BENCH_MILLION_UNITS"), nullptr, 10) : 1'000'000;
  const int repeats = std::getenv("BENCH_MILLION_REPEATS") ? std::atoi(std::getenv("BENCH_MILLION_REPEATS")) : 3;
  const int rounds = 40;  // queries of each kind per session
  const fs::path data = VELMORA_BENCH_DATA_DIR;
  const fs::path root = million_root(data, units);
  const fs::path counts = data / "million-texts";
  const std::string n = units % 1000000 == 0 ? std::to_string(units / 1000000) + "M"
                        : units % 1000 == 0  ? std::to_string(units / 1000) + "k"
                                             : std::to_string(units);
  auto row = [](const std::string& metric, double ours, double peer, const std::string& peer_name, double goal) {
    velmora::bench::print_bench_line(kBench, metric, ours, peer, peer_name, false, goal);
    std::fflush(stdout);
  };

  // The first start, over no rag/: when there is none yet (the root was
  // just made), or when asked for (BENCH_MILLION_FIRST_START=1); it takes
  // minutes at a million units.
  const bool first_start = !fs::exists(root / "rag") || std::getenv("BENCH_MILLION_FIRST_START") != nullptr;
  if (first_start) fs::remove_all(root / "rag");
  Start first;
  double first_floor = NAN;
  if (first_start) {
    Session s(root, 0, counts);
    first = s.start();
    s.end();
    std::printf("first start over %zu units: %.1f s, VmHWM %.0f MiB, %zu texts embedded\n", units, first.seconds,
                first.hwm_kib / 1024.0, first.texts);
    std::fflush(stdout);
    if (first.texts != units) velmora::bench::bench_failed(kBench, "the first start did not embed every unit");
    first_floor =
        velmora::bench::sqlite_floor(data / "million-floor", units) + velmora::bench::pipe_floor_in_parts(units);
    std::printf("first-start floor: %.1f s\n", first_floor);
  }

  // Restarts with a worker of real speed, each followed by its queries.
  std::vector<double> restart_s, hwm_mib, texts, first_q[2];
  std::vector<double> hybrid[2], dense[2];
  std::size_t next_span = 1;
  for (int r = 0; r < repeats; ++r) {
    Session s(root, 4.0, counts);
    const Start st = s.start();
    const Queries q = s.queries(units, next_span, rounds);
    s.end();
    std::printf("restart %d over %zu units: %.2f s, VmHWM %.0f MiB, %zu texts sent; first queries %.1f / %.1f ms\n",
                r + 1, units, st.seconds, st.hwm_kib / 1024.0, st.texts, q.first[0], q.first[1]);
    std::fflush(stdout);
    restart_s.push_back(st.seconds);
    hwm_mib.push_back(st.hwm_kib / 1024.0);
    texts.push_back(static_cast<double>(st.texts));
    for (int k = 0; k < 2; ++k) {
      first_q[k].push_back(q.first[k]);
      hybrid[k].insert(hybrid[k].end(), q.hybrid[k].begin(), q.hybrid[k].end());
      dense[k].insert(dense[k].end(), q.dense[k].begin(), q.dense[k].end());
    }
  }
  double floor_s = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto f = velmora::bench::restart_floor(root);
    floor_s = std::min(floor_s, f.seconds);
    std::printf("restart floor: %.2f s (%zu rows, %.0f MiB read)\n", f.seconds, f.rows, f.bytes / 1048576.0);
  }

  // Xapian's bare top-10 over the same texts, in the stored order.
  auto peer = velmora::bench::stored_workspace_peer(kBench, data / "million-xapian", units);
  std::vector<std::string> own;
  for (std::size_t i = 0; i < 64; ++i) own.push_back(span_words((i + 977) * 7919 % (units / 2)));
  const std::vector<std::string> common{kCommonWords};
  auto peer_times = std::vector{peer.time_queries(common, 200, 16), peer.time_queries(own, 200, 16)};
  for (const auto& t : peer_times)
    if (!t) velmora::bench::bench_failed(kBench, "xapian peer: a query failed");

  const double median_restart = median(restart_s);
  row("restart over " + n + " unchanged units, worker at 4 ms a text, to initialize, median of " +
          std::to_string(repeats) + " (s)",
      median_restart, 2 * floor_s + 1, "2x the restart floor + 1 s", 1);
  row("texts the restart over " + n + " unchanged units sent to the worker, most of " + std::to_string(repeats),
      *std::max_element(texts.begin(), texts.end()), 1, "none", 0);
  row("peak memory (VmHWM) of a restart over " + n + " units, most of " + std::to_string(repeats) + " (MiB)",
      *std::max_element(hwm_mib.begin(), hwm_mib.end()), 1024, "1 GiB", 1);
  if (first_start) {
    row("first start over " + n + " units, instant worker, to initialize (s)", first.seconds, first_floor,
        "floor: SQLite rows, Xapian documents, the vectors' pipe pass parsed", NAN);
    row("peak memory (VmHWM) of the first start over " + n + " units (MiB)", first.hwm_kib / 1024.0, NAN, "-", NAN);
  }

  const char* words[2] = {"words every unit holds", "a span's own words"};
  for (int k = 0; k < 2; ++k) {
    const double xapian = peer_times[static_cast<std::size_t>(k)]->p50_us / 1000;
    const double dense_p50 = median(dense[k]);
    const double bound = xapian + dense_p50;
    const double p50 = median(hybrid[k]);
    const std::string w = std::string(words[k]);
    row("hybrid query at " + n + " units, " + w + ", p50 (ms)", p50, bound, "Xapian's bare top-10 + dense-only p50",
        1.5);
    row("hybrid query at " + n + " units, " + w + ", p99 (ms)", percentile(hybrid[k], 0.99), p50, "its p50", 4);
    row("first hybrid query after initialize at " + n + " units, " + w + ", median of " + std::to_string(repeats) +
            " (ms)",
        median(first_q[k]), bound, "Xapian's bare top-10 + dense-only p50", 1.5);
    row("dense-only query at " + n + " units, " + w + ", p50 (ms)", dense_p50, NAN, "-", NAN);
    row("Xapian's bare top-10 over the same " + n + " texts, " + w + ", p50 (ms)", xapian, NAN, "-", NAN);
  }
  return 0;
}
