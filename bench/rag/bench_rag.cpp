// The unified index under load, with the fake embedder (so the figures are
// the index's own cost, not a model's):
//   BM_WriteUnitBatch       one write_unit_batch of 10k units into a fresh
//                           index: units/s
//   BM_Query/<n>/<hybrid>   query_unified_index over n units (10k, 100k),
//                           dense-only (0) or hybrid (1): p50 and p99 in µs;
//                           hybrid runs also give each half's p50 alone
//   BM_QueryAfterOtherCommit over 100k units, hybrid: every other query
//                           runs right after another process (this program
//                           again, as --commit-child) committed one unit to
//                           the same files, as a second daemon's authoring
//                           does; p50 of those against the queries between
//   then, outside the benchmark library:
//   the lexical half of a hybrid query over 100k and 300k units, in words
//                           every unit holds and in the bench's own words,
//                           against Xapian's bare top-10 over the same texts
//                           (xapian_peer.hpp)
// Unit texts are 30 words drawn from a 5000-word vocabulary and two words
// every unit holds (kEveryUnitWords); queries are 3 words of the vocabulary.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bench_line.hpp"
#include "velmora_common/random.hpp"
#include "velmora_ml/fake_embedder.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/internal/index_probe.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/query_lists.hpp"
#include "velmora_rag/internal/words.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_rag/unified_index.hpp"
#include "xapian_peer.hpp"

namespace {

namespace rag = velmora::rag;

std::filesystem::path scratch_dir() {
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                         : std::filesystem::temp_directory_path();
  auto dir = base / ("bench-rag-" + velmora::common::random_suffix());
  std::filesystem::create_directories(dir);
  return dir;
}

struct Vocabulary {
  std::vector<std::string> words;
  explicit Vocabulary(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> len(3, 9);
    for (int i = 0; i < 5000; ++i) {
      std::string w;
      for (int j = len(rng); j > 0; --j) w += static_cast<char>(letter(rng));
      words.push_back(std::move(w));
    }
  }
  std::string text(std::mt19937_64& rng, int n) const {
    // Zipf-like: low indexes are common, as in real text.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string t;
    for (int i = 0; i < n; ++i) {
      const auto idx = static_cast<std::size_t>(std::pow(u(rng), 3.0) * static_cast<double>(words.size() - 1));
      if (i > 0) t += ' ';
      t += words[idx];
    }
    return t;
  }
};

const Vocabulary& vocab() {
  static const Vocabulary v(7);
  return v;
}
// Words of another workspace's subject, which the units here do not use.
const Vocabulary& other_vocab() {
  static const Vocabulary v(8);
  return v;
}

constexpr const char* kEveryUnitWords = "cohort finding";

rag::UnitBatch make_batch(std::size_t from, std::size_t n, std::mt19937_64& rng) {
  rag::UnitBatch b;
  b.units.reserve(n);
  for (std::size_t i = from; i < from + n; ++i) {
    auto d = rag::new_unit_draft(
        rag::Corpus::Workspace, i % 2 ? "01J00000000000000000000WS1" : "01J00000000000000000000WS2",
        "velmora.claim.assertion", "unit-" + std::to_string(i), 0, vocab().text(rng, 30) + " " + kEveryUnitWords);
    const auto id = rag::unit_id(d);
    b.take_out.push_back(id);
    b.units.push_back({id, std::move(d)});
  }
  return b;
}

void BM_WriteUnitBatch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  velmora::ml::FakeEmbedder embedder;
  std::mt19937_64 rng(1);
  const auto batch = make_batch(0, n, rng);
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = scratch_dir();
    std::optional<rag::UnifiedIndex> index;
    if (auto opened = rag::UnifiedIndex::open(dir / "rag")) {
      index.emplace(std::move(*opened));
    } else {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    state.ResumeTiming();
    auto r = rag::write_unit_batch(*index, embedder, batch);
    state.PauseTiming();
    if (!r) state.SkipWithError(r.error().message().c_str());
    index.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["units/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteUnitBatch)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 256 query texts of 3 words; the i-th query, filtered by project when
// `filtered(i)`.
struct Queries {
  std::vector<std::string> texts;
  bool hybrid;
  explicit Queries(bool h, const Vocabulary& words = vocab()) : hybrid(h) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 256; ++i) texts.push_back(words.text(rng, 3));
  }
  rag::RagQuery make(std::size_t i, bool filtered) const {
    rag::RagQuery q{texts[i % texts.size()], std::nullopt, std::nullopt, std::nullopt, 10, hybrid};
    if (filtered) q.project = "01J00000000000000000000WS1";
    return q;
  }
};

// One index per size, built once and removed at exit, with its units' texts.
struct BuiltIndex {
  // Hands over the state, for the lexical half timed alone.
  struct StateProbe final : rag::internal::IndexProbe {
    std::expected<void, rag::RagError> before_commit(std::span<const rag::internal::LexicalIndex::Change>) override {
      return {};
    }
    void before_search() override {}
    void opened(rag::internal::IndexState& s) override { state = &s; }
    rag::internal::IndexState* state = nullptr;
  };
  std::filesystem::path dir;
  StateProbe probe;
  std::unique_ptr<rag::UnifiedIndex> index;
  std::vector<std::string> texts;
  ~BuiltIndex() {
    index.reset();
    std::filesystem::remove_all(dir);
  }
};

BuiltIndex* built_index(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<BuiltIndex>> built;
  auto& c = built[n];
  if (!c) {
    c = std::make_unique<BuiltIndex>();
    c->dir = scratch_dir();
    auto index = rag::UnifiedIndex::open(c->dir / "rag", {}, &c->probe);
    if (!index) return nullptr;
    c->index = std::make_unique<rag::UnifiedIndex>(std::move(*index));
    velmora::ml::FakeEmbedder embedder;
    std::mt19937_64 rng(2);
    for (std::size_t from = 0; from < n; from += 10'000) {
      auto batch = make_batch(from, std::min<std::size_t>(10'000, n - from), rng);
      if (!rag::write_unit_batch(*c->index, embedder, batch)) return nullptr;
      for (auto& u : batch.units) c->texts.push_back(std::move(u.draft.text));
    }
  }
  return c.get();
}

rag::UnifiedIndex* corpus_of(std::size_t n) {
  auto* built = built_index(n);
  return built != nullptr ? built->index.get() : nullptr;
}

// Half the queries are filtered by project; a few untimed ones run first.
// Hybrid runs also time, for the same query, its dense half alone (a query
// without `hybrid`: embedding, dense search, fetch) and its lexical half
// alone, for the shares in the summary.
void BM_Query(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool hybrid = state.range(1) != 0;
  auto* index = corpus_of(n);
  if (index == nullptr) {
    state.SkipWithError("building the index failed");
    return;
  }
  velmora::ml::FakeEmbedder embedder;
  const Queries queries(hybrid);
  auto make_query = [&](std::size_t i) { return queries.make(i, i % 2 == 0); };
  for (std::size_t i = 0; i < 32; ++i) (void)rag::query_unified_index(*index, embedder, make_query(i));
  using clock = std::chrono::steady_clock;
  auto micros_since = [](clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(clock::now() - t0).count();
  };
  std::vector<double> micros, dense_micros, lexical_micros;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto q = make_query(i++);
    auto t0 = clock::now();
    auto hits = rag::query_unified_index(*index, embedder, q);
    const double t = micros_since(t0);
    micros.push_back(t);
    state.SetIterationTime(t / 1e6);
    if (!hits) {
      state.SkipWithError(hits.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(hits->data());
    if (!hybrid) continue;
    auto dense_q = q;
    dense_q.hybrid = false;
    t0 = clock::now();
    auto dense = rag::query_unified_index(*index, embedder, dense_q);
    dense_micros.push_back(micros_since(t0));
    benchmark::DoNotOptimize(dense);
    t0 = clock::now();
    auto lexical = velmora::rag::internal::lexical_list(*built_index(n)->probe.state, q, q.k);
    lexical_micros.push_back(micros_since(t0));
    benchmark::DoNotOptimize(lexical);
  }
  auto pct = [](std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
  };
  state.counters["p50_us"] = pct(micros, 0.50);
  state.counters["p99_us"] = pct(micros, 0.99);
  if (hybrid) {
    state.counters["dense_p50_us"] = pct(dense_micros, 0.50);
    state.counters["lexical_p50_us"] = pct(lexical_micros, 0.50);
  }
}
BENCHMARK(BM_Query)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->ArgNames({"units", "hybrid"})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// The other process: reads one line per commit it is asked for on stdin,
// writes one unit to the index in `dir` (a handle of its own), answers "ok".
int commit_child(const std::filesystem::path& dir) {
  auto index = rag::UnifiedIndex::open(dir);
  if (!index) {
    std::fprintf(stderr, "commit child: %s\n", index.error().message().c_str());
    return 1;
  }
  velmora::ml::FakeEmbedder embedder;
  std::mt19937_64 rng(11);
  std::string line;
  char c;
  std::size_t n = 0;
  while (::read(0, &c, 1) == 1) {
    if (c != '\n') continue;
    auto d = rag::new_unit_draft(rag::Corpus::Workspace, "01J00000000000000000000WS1", "velmora.claim.assertion",
                                 "other-" + std::to_string(n++), 0, vocab().text(rng, 30));
    const auto id = rag::unit_id(d);
    if (!rag::write_unit_batch(*index, embedder, rag::UnitBatch{{{id, std::move(d)}}, {id}, {}})) return 1;
    if (::write(1, "ok\n", 3) != 3) return 1;
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
  ~Child() {
    if (to >= 0) ::close(to);
    if (from >= 0) ::close(from);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  bool commit() const {
    char buf[3];
    if (::write(to, "c\n", 2) != 2) return false;
    std::size_t got = 0;
    while (got < 3) {
      const ssize_t n = ::read(from, buf + got, 3 - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
};

bool spawn_commit_child(const std::filesystem::path& dir, Child& child) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string flag = "--commit-child", where = dir.string();
  char* argv[] = {self.data(), flag.data(), where.data(), nullptr};
  const int rc = posix_spawn(&child.pid, self.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  child.to = in[1];
  child.from = out[0];
  return rc == 0;
}

void BM_QueryAfterOtherCommit(benchmark::State& state) {
  auto* index = corpus_of(100'000);
  if (index == nullptr) {
    state.SkipWithError("building the index failed");
    return;
  }
  Child child;
  if (!spawn_commit_child(index->root(), child)) {
    state.SkipWithError("starting the other process failed");
    return;
  }
  velmora::ml::FakeEmbedder embedder;
  const Queries queries(true);
  // Half the queries filtered, alike on both sides of the commits.
  auto make_query = [&](std::size_t i) { return queries.make(i, i % 4 < 2); };
  for (std::size_t i = 0; i < 32; ++i) (void)rag::query_unified_index(*index, embedder, make_query(i));
  using clock = std::chrono::steady_clock;
  std::vector<double> lone, after;
  std::size_t i = 0;
  for (auto _ : state) {
    const bool committed = i % 2 == 1;
    if (committed && !child.commit()) {
      state.SkipWithError("the other process failed to commit");
      return;
    }
    const auto q = make_query(i++);
    const auto t0 = clock::now();
    auto hits = rag::query_unified_index(*index, embedder, q);
    const double t = std::chrono::duration<double, std::micro>(clock::now() - t0).count();
    state.SetIterationTime(t / 1e6);
    if (!hits) {
      state.SkipWithError(hits.error().message().c_str());
      return;
    }
    (committed ? after : lone).push_back(t);
  }
  auto p50 = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["lone_p50_us"] = p50(lone);
  state.counters["after_commit_p50_us"] = p50(after);
}
BENCHMARK(BM_QueryAfterOtherCommit)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The lexical half of a hybrid query (its words, the top 10 documents)
// over n units, against
// Xapian's bare top-10 over the same texts, in the same word sets. Returns
// false when a query failed.
bool lexical_against_peer(std::size_t n) {
  auto* built = built_index(n);
  if (built == nullptr) {
    std::fprintf(stderr, "lexical run: building the index failed\n");
    return false;
  }
  const auto dir = scratch_dir();
  auto peer = velmora::bench::XapianPeer::create(
      dir / "peer", [](std::string_view text) { return velmora::rag::internal::lexical_terms(text); });
  if (!peer) {
    std::fprintf(stderr, "lexical run: %s\n", peer.error().c_str());
    return false;
  }
  for (const auto& t : built->texts)
    if (auto added = peer->add(t); !added) {
      std::fprintf(stderr, "lexical run: %s\n", added.error().c_str());
      return false;
    }
  if (auto committed = peer->commit(); !committed) {
    std::fprintf(stderr, "lexical run: %s\n", committed.error().c_str());
    return false;
  }
  struct WordSet {
    const char* name;
    std::vector<std::string> texts;
  };
  const WordSet sets[] = {
      {"in words every unit holds", {"cohort finding", "cohort", "finding", "finding cohort"}},
      {"in the bench's own words", Queries(true).texts},
  };
  constexpr std::size_t kIterations = 2000;
  const std::string size = std::to_string(n / 1000) + "k";
  bool ok = true;
  for (const auto& set : sets) {
    std::vector<double> micros;
    for (std::size_t i = 0; i < kIterations + 32; ++i) {
      rag::RagQuery q{set.texts[i % set.texts.size()], std::nullopt, std::nullopt, std::nullopt, 10, true};
      const auto t0 = std::chrono::steady_clock::now();
      auto ids = velmora::rag::internal::lexical_list(*built->probe.state, q, q.k);
      const double t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      if (!ids || ids->size() != 10) {
        std::fprintf(stderr, "lexical run: %s\n", ids ? "fewer than 10 hits" : ids.error().message().c_str());
        ok = false;
        break;
      }
      if (i >= 32) micros.push_back(t);
    }
    auto theirs = peer->time_queries(set.texts, kIterations);
    if (!theirs) {
      std::fprintf(stderr, "lexical run: %s\n", theirs.error().c_str());
      return false;
    }
    std::sort(micros.begin(), micros.end());
    const double p50 = micros.empty() ? NAN : micros[micros.size() / 2];
    std::printf("lexical half at %s units %s: p50 %.0f µs against Xapian's bare top-10 %.0f µs (p99 %.0f / %.0f)\n",
                size.c_str(), set.name, p50, theirs->p50_us,
                micros.empty() ? NAN : micros[static_cast<std::size_t>(0.99 * static_cast<double>(micros.size() - 1))],
                theirs->p99_us);
    velmora::bench::print_bench_line(
        "rag", "rag lexical half of a hybrid query at " + size + " units p50, " + set.name + " (µs)", p50,
        theirs->p50_us, "Xapian's bare top-10 over the same texts", false, 1.2);
  }
  std::fflush(stdout);
  return ok;
}

// Keeps the query latencies for the summary lines.
class LatencyReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto value = [&](const char* name) {
        auto it = r.counters.find(name);
        return it == r.counters.end() ? NAN : it->second.value;
      };
      if (!std::isnan(value("p50_us")))
        latencies[r.benchmark_name()] = {value("p50_us"), value("p99_us"), value("dense_p50_us"),
                                         value("lexical_p50_us")};
      if (!std::isnan(value("after_commit_p50_us")))
        after_commit = {value("after_commit_p50_us"), value("lone_p50_us")};
    }
  }
  struct Latency {
    double p50, p99, dense_p50, lexical_p50;
  };
  std::map<std::string, Latency> latencies;
  std::pair<double, double> after_commit{NAN, NAN};  // p50 after another process's commit, and between
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--commit-child") return commit_child(argv[2]);
  benchmark::Initialize(&argc, argv);
  LatencyReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // No peer runs the fused query: the hybrid rows stand against their goals
  // (p50 at most 2 ms, p99 at most 4x the p50), printed in the peer column.
  std::printf("\n");
  if (std::isfinite(reporter.after_commit.first))
    velmora::bench::print_bench_line("rag",
                                     "rag hybrid query at 100k units p50 right after another process's commit (µs)",
                                     reporter.after_commit.first, reporter.after_commit.second,
                                     "the same queries with no commit before them", false, 2);
  for (const auto& [name, lat] : reporter.latencies) {
    if (name.find("units:100000/") == std::string::npos) continue;
    const bool hybrid = name.find("hybrid:1") != std::string::npos;
    const std::string mode = hybrid ? "hybrid" : "dense-only";
    if (!hybrid) {
      velmora::bench::print_bench_line("rag", "rag dense-only query at 100k units p50 (µs)", lat.p50, NAN, "-", false);
      velmora::bench::print_bench_line("rag", "rag dense-only query at 100k units p99 (µs)", lat.p99, NAN, "-", false);
      continue;
    }
    velmora::bench::print_bench_line("rag", "rag hybrid query at 100k units p50 (µs)", lat.p50, 2000, "goal", false);
    velmora::bench::print_bench_line("rag", "rag hybrid query at 100k units p99 (µs)", lat.p99, 4 * lat.p50,
                                     "goal 4x p50", false);
    std::printf(
        "hybrid query at 100k units: p50 %.0f µs; alone, its dense half (embed, search, fetch) p50 %.0f µs "
        "(%.0f%%), its lexical half p50 %.0f µs (%.0f%%)\n",
        lat.p50, lat.dense_p50, 100 * lat.dense_p50 / lat.p50, lat.lexical_p50, 100 * lat.lexical_p50 / lat.p50);
    velmora::bench::print_bench_line("rag", "rag hybrid query: dense half share of p50 (%)",
                                     100 * lat.dense_p50 / lat.p50, NAN, "-", false);
    velmora::bench::print_bench_line("rag", "rag hybrid query: lexical half share of p50 (%)",
                                     100 * lat.lexical_p50 / lat.p50, NAN, "-", false);
  }
  std::fflush(stdout);
  bool lexical_ok = true;
  for (std::size_t n : {std::size_t{100'000}, std::size_t{300'000}}) lexical_ok = lexical_against_peer(n) && lexical_ok;
  return lexical_ok ? 0 : 1;
}
