// Three daemons on one root of 300,000 units (BENCH_CLAIMS_SEEN_UNITS), as
// three agent sessions sharing a research folder: A authors claims, one
// after the other (BENCH_CLAIMS_SEEN_CLAIMS, 20), and right after each
// answer B asks velmora_rag_query for the claim's own text, dense-only and
// hybrid, and C asks velmora_retrieve (no NLI) and velmora_rag_query
// dense-only. Then a new daemon D starts beside them and asks the same.
// Measured: how many of the claims each query finds as its top hit (goal:
// all, as D does), the texts D's start sent to the worker (goal: none but
// the model check's), and, as context, A's authoring and the queries'
// times. The stand-in ML worker of bench/startup runs with
// BENCH_UV_TEXT_VECTORS=1, so every text has a vector of its own (a text is
// its own vector's nearest) and the figures are the daemons' own.
//
// With BENCH_CLAIMS_SEEN_BASELINE naming another build's daemon, each round
// runs it too, in turn with this build's, on a root of its own (the two
// builds' index files need not agree), and the rows compare this build's
// authoring p50 and query p50 with the baseline's (goal 1.1x each).
// BENCH_CLAIMS_SEEN_REPEATS rounds (2) per daemon. Each root is made once
// in <build>/bench-data: the stored workspace copied and a first start run
// over it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../bench_daemon.hpp"
#include "../bench_line.hpp"
#include "../stored_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::bench::BenchDaemon;
using Clock = std::chrono::steady_clock;

constexpr const char* kBench = "claims seen";
// The daemon the next BenchDaemon runs: unset for this build's.
constexpr const char* kDaemonEnv = "BENCH_CLAIMS_SEEN_DAEMON";

[[noreturn]] void fail(const std::string& what) { velmora::bench::bench_failed(kBench, what); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A daemon over `root`: this build's, or `other` when given.
std::unique_ptr<BenchDaemon> spawn(const std::optional<std::string>& other, const fs::path& root,
                                   const std::string& log) {
  if (other)
    ::setenv(kDaemonEnv, other->c_str(), 1);
  else
    ::unsetenv(kDaemonEnv);
  auto d = std::make_unique<BenchDaemon>(kBench, kDaemonEnv, root, root / log);
  d->initialize();
  return d;
}

// The first value of `key` in a reply (the tool's JSON text, escaped inside
// the JSON-RPC line): the 26 characters of an id.
std::string first_id(const std::string& reply, const std::string& key) {
  const std::string pattern = key + "\\\":\\\"";
  const auto at = reply.find(pattern);
  if (at == std::string::npos) return "";
  return reply.substr(at + pattern.size(), 26);
}

// The texts a worker was sent, from its count file, but for the one each
// start embeds to check the worker's model.
std::size_t texts_counted(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0, total = 0;
  while (in >> n) total += n;
  return total == 0 ? 0 : total - 1;
}

// The root of one daemon build: the stored workspace and the rag/ of a
// first start over it, made once.
fs::path prepared_root(const fs::path& data, const std::string& tag, const fs::path& stored,
                       const std::optional<std::string>& daemon) {
  const fs::path root = data / ("claims-seen-" + tag);
  if (fs::exists(root / "ready")) return root;
  fs::remove_all(root);
  for (const char* sub : {"workspaces", "home", "library"}) fs::create_directories(root / sub);
  fs::copy_file(stored, root / "workspaces" / stored.filename());
  const auto t0 = Clock::now();
  auto first = spawn(daemon, root, "first.log");
  if (const int rc = first->end(); rc != 0) fail("the first start exited with " + std::to_string(rc));
  std::printf("%s: first start over the stored workspace: %.1f s\n", tag.c_str(), seconds_since(t0));
  std::ofstream(root / "ready") << "ok\n";
  return root;
}

// The queries after each claim, in this order.
constexpr int kQueries = 4;
const char* kQueryNames[kQueries] = {"B's dense-only velmora_rag_query", "B's hybrid velmora_rag_query",
                                     "C's velmora_retrieve", "C's dense-only velmora_rag_query"};

struct Round {
  int claims = 0;
  int found[kQueries] = {0, 0, 0, 0};
  int found_by_new = 0;  // D's hybrid velmora_rag_query
  std::vector<double> author, queries[kQueries];
  double new_start = 0;
  std::size_t new_texts = 0;
};

Round run_round(const fs::path& root, const std::optional<std::string>& daemon, int claims, const std::string& nonce) {
  Round r;
  r.claims = claims;
  auto a = spawn(daemon, root, "a.log");
  auto b = spawn(daemon, root, "b.log");
  auto c = spawn(daemon, root, "c.log");
  long id = 100;
  std::string reply;
  auto rag_query = [&](BenchDaemon& d, const std::string& text, bool hybrid) {
    const double s = d.call(++id, "velmora_rag_query",
                            R"({"text":")" + text + R"(","k":10,"hybrid":)" + (hybrid ? "true" : "false") + "}", reply);
    if (BenchDaemon::is_error(reply)) fail("velmora_rag_query failed: " + reply.substr(0, 400));
    return s;
  };
  auto retrieve = [&](BenchDaemon& d, const std::string& text) {
    const double s =
        d.call(++id, "velmora_retrieve", R"({"query":")" + text + R"(","top_k":10,"nli_top_n":0})", reply);
    if (BenchDaemon::is_error(reply)) fail("velmora_retrieve failed: " + reply.substr(0, 400));
    return s;
  };
  // Each daemon's first query out of the way.
  for (auto* d : {a.get(), b.get(), c.get()}) (void)rag_query(*d, "the effect in", true);

  std::vector<std::pair<std::string, std::string>> authored;  // text, claim id
  for (int i = 0; i < claims; ++i) {
    const std::string text = "Session claim " + nonce + "-" + std::to_string(i) +
                             ": the shared folder keeps what each session finds about cohort " + std::to_string(i);
    r.author.push_back(a->call(++id, "velmora_author_claim", R"({"text":")" + text + R"(","evidence":[]})", reply));
    const std::string claim = first_id(reply, "claim_id");
    if (BenchDaemon::is_error(reply) || claim.size() != 26) fail("authoring failed: " + reply.substr(0, 400));
    authored.emplace_back(text, claim);
    const auto query = [&](int q) {
      switch (q) {
        case 0: return rag_query(*b, text, false);
        case 1: return rag_query(*b, text, true);
        case 2: return retrieve(*c, text);
        default: return rag_query(*c, text, false);
      }
    };
    for (int q = 0; q < kQueries; ++q) {
      r.queries[q].push_back(query(q));
      if (first_id(reply, q == 2 ? "node_id" : "native_id") == claim) ++r.found[q];
    }
  }

  // A new daemon beside the three: what its start embeds, and what it finds.
  const fs::path counts = root / "new-texts";
  fs::remove(counts);
  ::setenv("BENCH_UV_COUNT_FILE", counts.c_str(), 1);
  const auto t0 = Clock::now();
  auto d = spawn(daemon, root, "d.log");
  r.new_start = seconds_since(t0);
  ::unsetenv("BENCH_UV_COUNT_FILE");
  r.new_texts = texts_counted(counts);
  for (const auto& [text, claim] : authored) {
    (void)rag_query(*d, text, true);
    if (first_id(reply, "native_id") == claim) ++r.found_by_new;
  }
  for (auto* x : {a.get(), b.get(), c.get(), d.get()})
    if (const int rc = x->end(); rc != 0) fail("a daemon exited with " + std::to_string(rc));
  return r;
}

void row(const std::string& metric, double ours, double peer, const std::string& peer_name, bool higher,
         double goal) {
  velmora::bench::print_bench_line("claims_seen", metric, ours, peer, peer_name, higher, goal);
  std::fflush(stdout);
}

void print_round(const std::string& tag, const Round& r) {
  std::printf("%s: %d claims; found first by", tag.c_str(), r.claims);
  for (int q = 0; q < kQueries; ++q) std::printf(" %s %d,", kQueryNames[q], r.found[q]);
  std::printf(" the new daemon %d; its start %.2f s, %zu texts sent; authoring p50 %.1f ms, max %.1f ms;",
              r.found_by_new, r.new_start, r.new_texts, 1000 * percentile(r.author, 0.5),
              1000 * percentile(r.author, 1));
  for (int q = 0; q < kQueries; ++q) std::printf(" %s p50 %.1f ms;", kQueryNames[q], 1000 * percentile(r.queries[q], 0.5));
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::size_t units = std::getenv("BENCH_CLAIMS_SEEN_UNITS")
                                ? std::strtoull(std::getenv("BENCH_CLAIMS_SEEN_UNITS"), nullptr, 10)
                                : 300'000;
  const int claims = std::getenv("BENCH_CLAIMS_SEEN_CLAIMS") ? std::atoi(std::getenv("BENCH_CLAIMS_SEEN_CLAIMS")) : 20;
  const int repeats = std::getenv("BENCH_CLAIMS_SEEN_REPEATS") ? std::atoi(std::getenv("BENCH_CLAIMS_SEEN_REPEATS")) : 2;
  std::optional<std::string> baseline;
  if (const char* b = std::getenv("BENCH_CLAIMS_SEEN_BASELINE"); b && *b) baseline = b;
  const fs::path data = VELMORA_BENCH_DATA_DIR;
  const fs::path stored_root = velmora::bench::workspace_root(data / "stored", units);
  fs::path stored;
  for (const auto& e : fs::directory_iterator(stored_root / "workspaces"))
    if (e.path().extension() == ".sqlite") stored = e.path();
  if (stored.empty()) fail("no stored workspace in " + stored_root.string());

  ::setenv("BENCH_UV_TEXT_VECTORS", "1", 1);
  const std::string n = std::to_string(units);
  const fs::path ours_root = prepared_root(data, n, stored, std::nullopt);
  const fs::path base_root = baseline ? prepared_root(data, n + "-baseline", stored, baseline) : fs::path();

  Round ours, base;
  auto add = [](Round& into, const Round& r) {
    into.claims += r.claims;
    for (int q = 0; q < kQueries; ++q) {
      into.found[q] += r.found[q];
      into.queries[q].insert(into.queries[q].end(), r.queries[q].begin(), r.queries[q].end());
    }
    into.found_by_new += r.found_by_new;
    into.author.insert(into.author.end(), r.author.begin(), r.author.end());
    into.new_texts = std::max(into.new_texts, r.new_texts);
  };
  const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000);
  for (int i = 0; i < repeats; ++i) {
    const std::string nonce = run + "." + std::to_string(i);
    const Round r = run_round(ours_root, std::nullopt, claims, nonce);
    print_round("this build", r);
    add(ours, r);
    if (baseline) {
      const Round rb = run_round(base_root, baseline, claims, nonce);
      print_round("baseline", rb);
      add(base, rb);
    }
  }

  const std::string on = " on one root of " + n + " units";
  for (int q = 0; q < kQueries; ++q)
    row(std::string("claims another daemon authored, the top hit of ") + kQueryNames[q] + " right after" + on,
        static_cast<double>(ours.found[q]), static_cast<double>(ours.claims), "the claims authored", true, 1);
  row("claims another daemon authored, the top hit of a new daemon's hybrid velmora_rag_query" + on,
      static_cast<double>(ours.found_by_new), static_cast<double>(ours.claims), "the claims authored", true, 1);
  row("texts a new daemon's start beside them sent to the worker" + on + ", most of a round",
      static_cast<double>(ours.new_texts), static_cast<double>(claims), "the claims a round authored", false, 0);
  if (baseline) {
    row("velmora_author_claim beside two other daemons" + on + ", p50 (ms)", 1000 * percentile(ours.author, 0.5),
        1000 * percentile(base.author, 0.5), "the baseline build's", false, 1.1);
    for (int q : {1, 2})
      row(std::string(kQueryNames[q]) + " right after the other's claim" + on + ", p50 (ms)",
          1000 * percentile(ours.queries[q], 0.5), 1000 * percentile(base.queries[q], 0.5), "the baseline build's",
          false, 1.1);
    for (int q = 0; q < kQueries; ++q)
      std::printf("baseline: the top hit of %s for %d of %d claims\n", kQueryNames[q], base.found[q], base.claims);
  } else {
    row("velmora_author_claim beside two other daemons" + on + ", p50 (ms)", 1000 * percentile(ours.author, 0.5), NAN,
        "-", false, NAN);
  }
  return 0;
}
