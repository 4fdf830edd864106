// A session's first queries over a large root: `velmora-daemon --mcp`
// restarted over a root of one stored workspace of 300,000 units
// (BENCH_FIRST_QUERY_UNITS) and the rag/ an earlier start left, as every
// start of a user after the first is, then, right after its `initialize`
// answer, ten hybrid `velmora_rag_query` calls one after the other: the
// first in words every unit holds, the second in the workspace's own words
// (words of half the units with one claim's number), and so on alternated.
// Rows, against the goal of 50 ms, each the median of
// BENCH_FIRST_QUERY_REPEATS starts (3): the first call, the second, and the
// slowest of the ten. Context: Xapian's bare top-10
// (bench/rag/xapian_peer.hpp) over the same texts for the same queries. The
// stand-in ML worker of bench/startup answers at once, so the figures are
// the daemon's own. The root and its rag/ are kept in <build>/bench-data
// between runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../bench_daemon.hpp"
#include "../bench_line.hpp"
#include "../bench_stats.hpp"
#include "../stored_workspace.hpp"
#include "stored_peer.hpp"

namespace {

using velmora::bench::median;

namespace fs = std::filesystem;
using velmora::bench::BenchDaemon;
using Clock = std::chrono::steady_clock;

constexpr const char* kBench = "first query";

// Words every unit's text holds (claims and evidence spans alike).
const std::string kCommonWords = "the effect in";
// Words of the claims, with one claim's number: matches half the units
// and the two units of that claim.
std::string own_words(std::size_t claim) { return "cohorts studied in claim " + std::to_string(claim); }

std::string query_arguments(const std::string& text) { return R"({"text":")" + text + R"(","k":10,"hybrid":true})"; }

// <data>/first-query-<units>: home/, library/ and a copy of the stored
// workspace, made once; its rag/ stays from run to run.
fs::path query_root(const fs::path& data, std::size_t units) {
  const fs::path stored_root = velmora::bench::workspace_root(data / "stored", units);
  const fs::path root = data / ("first-query-" + std::to_string(units));
  if (fs::exists(root / "ready")) return root;
  fs::remove_all(root);
  fs::create_directories(root / "workspaces");
  fs::create_directories(root / "home");
  fs::create_directories(root / "library");
  for (const auto& e : fs::directory_iterator(stored_root / "workspaces"))
    if (e.path().extension() == ".sqlite") fs::copy_file(e.path(), root / "workspaces" / e.path().filename());
  std::ofstream(root / "ready") << "ok\n";
  return root;
}

struct Session {
  double start_s = 0;
  std::vector<double> call_ms;  // the ten queries in order
};

// One start over `root`, then ten hybrid queries, the kinds alternated.
Session session(const fs::path& root, std::size_t units, std::size_t& next_claim) {
  Session s;
  const auto t0 = Clock::now();
  BenchDaemon d(kBench, "BENCH_FIRST_QUERY_DAEMON", root, root / "daemon.log");
  d.initialize();
  s.start_s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int i = 0; i < 10; ++i) {
    const bool common = i % 2 == 0;
    const std::string text = common ? kCommonWords : own_words(next_claim++ % (units / 2));
    std::string reply;
    const double secs = d.call(100 + i, "velmora_rag_query", query_arguments(text), reply);
    if (BenchDaemon::is_error(reply) || reply.find("\"result\"") == std::string::npos)
      velmora::bench::bench_failed(kBench, "query failed: " + reply.substr(0, 400));
    s.call_ms.push_back(secs * 1000);
  }
  if (const int rc = d.end(); rc != 0)
    velmora::bench::bench_failed(kBench, "the daemon exited with " + std::to_string(rc));
  return s;
}

}  // namespace

int main() {
  const std::size_t units = std::getenv("BENCH_FIRST_QUERY_UNITS")
                                ? std::strtoull(std::getenv("BENCH_FIRST_QUERY_UNITS"), nullptr, 10)
                                : 300'000;
  const int repeats =
      std::getenv("BENCH_FIRST_QUERY_REPEATS") ? std::atoi(std::getenv("BENCH_FIRST_QUERY_REPEATS")) : 3;
  const fs::path data = VELMORA_BENCH_DATA_DIR;
  const fs::path root = query_root(data, units);

  // Every start timed below is a restart: a first start makes the rag/
  // they run over. A rag/ of an earlier build the first restart brings up
  // to date itself (the queries after its `initialize` are first queries
  // all the same).
  if (!fs::exists(root / "rag")) {
    const auto t0 = Clock::now();
    BenchDaemon d(kBench, "BENCH_FIRST_QUERY_DAEMON", root, root / "daemon.log");
    d.initialize();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (const int rc = d.end(); rc != 0)
      velmora::bench::bench_failed(kBench, "the daemon exited with " + std::to_string(rc));
    std::printf("first start over %zu units (untimed, makes rag/): %.1f s\n", units, s);
    std::fflush(stdout);
  }

  std::vector<double> first[2], slowest;  // [0] words every unit holds, [1] own words
  std::size_t next_claim = 4711;
  for (int r = 0; r < repeats; ++r) {
    const Session s = session(root, units, next_claim);
    std::printf("restart over %zu units: %.2f s; then hybrid queries (ms):", units, s.start_s);
    for (const double ms : s.call_ms) std::printf(" %.1f", ms);
    std::printf("\n");
    std::fflush(stdout);
    first[0].push_back(s.call_ms[0]);
    first[1].push_back(s.call_ms[1]);
    slowest.push_back(*std::max_element(s.call_ms.begin(), s.call_ms.end()));
  }

  // The same texts in Xapian, in the stored workspace's order.
  auto peer = velmora::bench::stored_workspace_peer(kBench, data / "first-query-xapian", units);
  std::vector<std::string> own;
  for (std::size_t i = 0; i < 64; ++i) own.push_back(own_words((4711 + i * 977) % (units / 2)));
  const std::vector<std::string> common{kCommonWords};
  auto peer_common = peer.time_queries(common, 64, 4);
  auto peer_own = peer.time_queries(own, 64, 4);
  if (!peer_common || !peer_own) velmora::bench::bench_failed(kBench, "xapian peer: a query failed");
  std::printf(
      "Xapian's bare top-10 over the same %zu texts: words every unit holds p50 %.1f ms, own words p50 %.1f ms\n",
      units, peer_common->p50_us / 1000, peer_own->p50_us / 1000);

  const std::string n = units % 1000 == 0 ? std::to_string(units / 1000) + "k" : std::to_string(units);
  const std::string m = ", median of " + std::to_string(repeats) + " starts (ms)";
  auto row = [](const std::string& metric, double ours, double peer, const std::string& peer_name, double goal) {
    velmora::bench::print_bench_line("first_query", metric, ours, peer, peer_name, false, goal);
  };
  row("first hybrid query after initialize at " + n + " units, in words every unit holds" + m, median(first[0]), 50,
      "goal", 1);
  row("second hybrid query after initialize at " + n + " units, in the workspace's own words" + m, median(first[1]), 50,
      "goal", 1);
  row("slowest of the first 10 hybrid queries after initialize at " + n + " units" + m, median(slowest), 50, "goal", 1);
  row("Xapian's bare top-10 over the same " + n + " texts, words every unit holds, p50 (ms)",
      peer_common->p50_us / 1000, NAN, "-", NAN);
  row("Xapian's bare top-10 over the same " + n + " texts, own words, p50 (ms)", peer_own->p50_us / 1000, NAN, "-",
      NAN);
  std::fflush(stdout);
  return 0;
}
