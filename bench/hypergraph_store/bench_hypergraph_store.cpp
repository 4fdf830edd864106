// Evidence-graph store against plain SQLite doing the same work the same way:
// a fresh prepared statement and one autocommit INSERT per node, one
// transaction per 3-target edge, and one SELECT of the node columns for
// nodes_by_kind over 100k nodes. The ratios (store time / plain time) are
// printed at the end; the store should stay within 1.5x. Batched plain
// SQLite (one transaction for many rows) is shown for information.
//
// Files live in $VELMORA_BENCH_DIR, else the system temporary directory, so
// appends pay the real cost of syncing the file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "../bench_line.hpp"
#include "hypergraph_core/canonical_json.hpp"
#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_common/random.hpp"

namespace hc = velmora::hypergraph_core;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Times the evidence graph store and hand-written SQLite calls side by side, in pairs that do
// equal work. Inputs are built while the timer is paused, then written to a new database file for
// each run, whereas the two query benchmarks read one prefilled file. The reporter keeps the time
// per iteration under the benchmark's name, and main turns those times into ratios once the runs
// are over. The workspace, principal and kinds are fixed for the whole process, so rows written by
// one function can be found by another.
constexpr int kQueryNodes = 100'000;

// The directory is made by the first call and remembered, so later calls return the same path
// despite the random suffix. Main depends on this to delete the directory that the benchmarks
// filled.
fs::path bench_dir() {
  static const fs::path dir = [] {
    const char* env = std::getenv("VELMORA_BENCH_DIR");
    // An empty variable counts as unset, which keeps the files out of a path relative to the
    // working directory.
    fs::path base = env && *env ? fs::path(env) : fs::temp_directory_path();
    auto d = base / ("bench-hypergraph-" + velmora::common::random_suffix());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Builds a name without creating the file; whoever opens the path does that. The suffix matters
// because the library may call a benchmark function several times while it settles on an iteration
// count, and each call must start with an empty database.
fs::path fresh_file(const char* name) {
  auto p = bench_dir() / (std::string(name) + "-" + velmora::common::random_suffix() + ".sqlite");
  return p;
}

// Minted once per process. The query file is filled under this id and both query benchmarks filter
// on it, so a second mint would make them find no rows.
const hc::WorkspaceId kWs = hc::WorkspaceId::mint();
const hc::PrincipalId kBy = hc::PrincipalId::mint();
const hc::SchemaKind kClaim = *hc::SchemaKind::make("velmora.claim.assertion");
const hc::SchemaKind kEvidenced = *hc::SchemaKind::make("velmora.claim.evidenced_by");

// The registry is built on the first call and reused, so its cost is not paid per node. The number
// i goes into the claim text, which makes nodes with different numbers differ in content.
hc::Node make_node(int i) {
  static auto reg = hc::kind_registry_new();
  return *hc::node_new({.workspace_id = kWs,
                        .kind = kClaim,
                        .schema_version = {0, 1},
                        .attrs = json{{"text", "claim number " + std::to_string(i) + " about the evidence graph"},
                                      {"provenance", "manual"},
                                      {"verified", false}},
                        .created_by = kBy},
                       *reg);
}

// The source passed in by the benchmarks and the three targets are newly minted ids for which no
// node is appended. The edge files therefore hold edges alone, and an append measures the edge and
// its target rows.
hc::Edge make_edge(hc::NodeId source) {
  static auto reg = hc::kind_registry_new();
  return *hc::edge_new({.workspace_id = kWs,
                        .kind = kEvidenced,
                        .schema_version = {0, 1},
                        .source = source,
                        .targets = {hc::NodeId::mint(), hc::NodeId::mint(), hc::NodeId::mint()},
                        .attrs = json{{"role", "supports"}, {"manual", true}},
                        .created_by = kBy},
                       *reg);
}

// Uses the schema script exported by the store's library, so both sides insert into the same table
// definitions. NOMUTEX drops SQLite's own locking on the connection, so it must be used by one
// thread at a time. The caller closes the handle.
sqlite3* open_plain(const fs::path& p) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  // The string copy provides the terminating null that sqlite3_exec needs and lives until the call
  // returns.
  sqlite3_exec(db, std::string(hc::hypergraph_schema_sql()).c_str(), nullptr, nullptr, nullptr);
  return db;
}

void exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The same row the store writes, with a fresh statement each time.
void plain_insert_node(sqlite3* db, const hc::Node& n) {
  // These strings are named locals because SQLITE_STATIC makes SQLite keep the pointers without
  // copying, so the text must stay alive until the statement is finalized. The conversions run
  // inside the timed region and count as part of the plain side's work.
  std::string attrs = hc::canonical_json(n.attrs), id = n.id.to_string(), ws = n.workspace_id.to_string(),
              by = n.created_by.to_string(), version = n.schema_version.to_text();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO nodes (id, workspace_id, kind, schema_version, attrs, i18n, content_hash, created_at, "
                     "created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, ws.data(), static_cast<int>(ws.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 3, n.kind.str().data(), static_cast<int>(n.kind.str().size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 4, version.data(), static_cast<int>(version.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 5, attrs.data(), static_cast<int>(attrs.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 6, "{}", 2, SQLITE_STATIC);
  sqlite3_bind_text(st, 7, n.content_hash.data(), static_cast<int>(n.content_hash.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 8, n.created_at);
  sqlite3_bind_text(st, 9, by.data(), static_cast<int>(by.size()), SQLITE_STATIC);
  // An INSERT returns no rows, so success is SQLITE_DONE. Outside a transaction the row is
  // committed as the step completes; in the batched benchmark it waits for the surrounding COMMIT.
  if (sqlite3_step(st) != SQLITE_DONE) std::fprintf(stderr, "plain insert failed: %s\n", sqlite3_errmsg(db));
  sqlite3_finalize(st);
}

// Writes one row to edges and one to edge_targets for each target, so a 3-target edge costs four
// inserts but a single commit.
void plain_insert_edge(sqlite3* db, const hc::Edge& e) {
  std::string attrs = hc::canonical_json(e.attrs), id = e.id.to_string(), ws = e.workspace_id.to_string(),
              by = e.created_by.to_string(), version = e.schema_version.to_text(), src = e.source.to_string();
  // A deferred transaction takes no lock here; the first INSERT below takes the write lock.
  exec(db, "BEGIN DEFERRED");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO edges (id, workspace_id, kind, schema_version, source, attrs, content_hash, created_at, "
                     "created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, ws.data(), static_cast<int>(ws.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 3, e.kind.str().data(), static_cast<int>(e.kind.str().size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 4, version.data(), static_cast<int>(version.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 5, src.data(), static_cast<int>(src.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 6, attrs.data(), static_cast<int>(attrs.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 7, e.content_hash.data(), static_cast<int>(e.content_hash.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 8, e.created_at);
  sqlite3_bind_text(st, 9, by.data(), static_cast<int>(by.size()), SQLITE_STATIC);
  sqlite3_step(st);
  sqlite3_finalize(st);
  // The loop position is stored as target_index, giving 0, 1 and 2 for three targets, so their
  // order can be recovered. Each pass prepares and finalizes its own statement, and t outlives
  // that statement.
  for (std::size_t i = 0; i < e.targets.size(); ++i) {
    std::string t = e.targets[i].to_string();
    sqlite3_prepare_v2(db, "INSERT INTO edge_targets (edge_id, target_id, target_index) VALUES (?1, ?2, ?3)", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(i));
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  exec(db, "COMMIT");
}

// ---- node appends ----

void BM_AppendNode_Store(benchmark::State& state) {
  auto store = *hc::HypergraphStore::open(fresh_file("store-nodes"));
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto n = make_node(i++);
    state.ResumeTiming();
    // Marking the run as failed also keeps it out of the ratios, since the reporter ignores runs
    // with errors.
    if (!store.append_node(n)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AppendNode_Plain(benchmark::State& state) {
  sqlite3* db = open_plain(fresh_file("plain-nodes"));
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto n = make_node(i++);
    state.ResumeTiming();
    plain_insert_node(db, n);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_close(db);
}

// One iteration here is 1000 nodes in one transaction, so its time must be divided by 1000 before
// it is compared with a single append.
void BM_AppendNode_PlainBatched(benchmark::State& state) {
  sqlite3* db = open_plain(fresh_file("batched-nodes"));
  std::vector<hc::Node> batch;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    // The counter carries on across batches: the first holds claims 0 to 999, the second 1000 to
    // 1999.
    for (int k = 0; k < 1000; ++k) batch.push_back(make_node(i++));
    state.ResumeTiming();
    exec(db, "BEGIN");
    for (const auto& n : batch) plain_insert_node(db, n);
    exec(db, "COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  sqlite3_close(db);
}

// ---- 3-target edge appends ----

void BM_AppendEdge_Store(benchmark::State& state) {
  auto store = *hc::HypergraphStore::open(fresh_file("store-edges"));
  for (auto _ : state) {
    state.PauseTiming();
    auto e = make_edge(hc::NodeId::mint());
    state.ResumeTiming();
    if (!store.append_edge(e)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AppendEdge_Plain(benchmark::State& state) {
  sqlite3* db = open_plain(fresh_file("plain-edges"));
  for (auto _ : state) {
    state.PauseTiming();
    auto e = make_edge(hc::NodeId::mint());
    state.ResumeTiming();
    plain_insert_edge(db, e);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_close(db);
}

// ---- nodes_by_kind over 100k nodes ----

const fs::path& query_file() {
  // Filled once, by whichever query benchmark asks first, before its timed loop begins. Both sides
  // then read identical rows. The single transaction avoids 100,000 separate commits during setup.
  static const fs::path p = [] {
    auto path = fresh_file("query");
    sqlite3* db = open_plain(path);
    exec(db, "BEGIN");
    for (int i = 0; i < kQueryNodes; ++i) plain_insert_node(db, make_node(i));
    exec(db, "COMMIT");
    sqlite3_close(db);
    return path;
  }();
  return p;
}

void BM_NodesByKind_Store(benchmark::State& state) {
  auto store = *hc::HypergraphStore::open(query_file());
  (void)store.nodes_by_kind(kWs, kClaim);  // warm the page cache and the heap
  for (auto _ : state) {
    auto nodes = store.nodes_by_kind(kWs, kClaim);
    // The file holds only nodes of this workspace and kind, so a correct query returns all
    // 100,000; any other count means the timing is not comparable.
    if (!nodes || nodes->size() != kQueryNodes) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(nodes);
    // Freeing the result is the caller's work, on both sides.
    state.PauseTiming();
    nodes = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kQueryNodes);
}

// Fields follow the column order of the SELECT below, because rows are filled by position: columns
// 0 to 6 are text, 7 is the integer time and 8 is text again. Change both together.
struct PlainRow {
  std::string id, ws, kind, version, attrs, i18n, hash;
  std::int64_t created_at;
  std::string by;
};

// Same statement, same binds, each row's columns copied out.
std::vector<PlainRow> plain_nodes_by_kind(sqlite3* db, const std::string& ws) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, workspace_id, kind, schema_version, attrs, i18n, content_hash, created_at, created_by "
                     "FROM nodes WHERE workspace_id = ?1 AND kind = ?2",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, ws.data(), static_cast<int>(ws.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, kClaim.str().data(), static_cast<int>(kClaim.str().size()), SQLITE_STATIC);
  std::vector<PlainRow> rows;
  // Copies the column into its own string, since SQLite's pointer is valid only until the next
  // step or finalize. Taking the length from sqlite3_column_bytes avoids a scan for the
  // terminator.
  auto text = [&](int i) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  };
  while (sqlite3_step(st) == SQLITE_ROW)
    rows.push_back({text(0), text(1), text(2), text(3), text(4), text(5), text(6), sqlite3_column_int64(st, 7), text(8)});
  sqlite3_finalize(st);
  return rows;
}

void BM_NodesByKind_Plain(benchmark::State& state) {
  sqlite3* db = open_plain(query_file());
  // Formatted once, outside the loop, so the timed part covers the query and the copying of rows.
  std::string ws = kWs.to_string();
  (void)plain_nodes_by_kind(db, ws);  // warm the page cache and the heap
  for (auto _ : state) {
    auto rows = plain_nodes_by_kind(db, ws);
    if (rows.size() != kQueryNodes) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(rows);
    state.PauseTiming();
    rows = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kQueryNodes);
  sqlite3_close(db);
}

// Real time is used because waiting for the disk does not show up as CPU time. It also adds
// "/real_time" to the reported name, which print_ratios relies on when it looks results up. The
// two sides of a ratio must share a unit.
BENCHMARK(BM_AppendNode_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AppendNode_Plain)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AppendNode_PlainBatched)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AppendEdge_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AppendEdge_Plain)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NodesByKind_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodesByKind_Plain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Remembers each run's real time per iteration so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The base class still prints the usual table. Times are stored per iteration in the benchmark's
  // own unit, so the map holds microseconds for appends and milliseconds for queries. If a name is
  // reported again, the later value replaces the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void print_ratios() const {
    std::printf("\nstore / plain SQLite (real time per operation; target <= 1.50x)\n");
    ratio("node append", "BM_AppendNode_Store/real_time", "BM_AppendNode_Plain/real_time", 1);
    ratio("3-target edge append", "BM_AppendEdge_Store/real_time", "BM_AppendEdge_Plain/real_time", 1);
    ratio("nodes_by_kind 100k", "BM_NodesByKind_Store/real_time", "BM_NodesByKind_Plain/real_time", 1);
    // The 1000 matches the batch size. With made-up times, a batch of 5000 µs is 5 µs per node, so
    // a store append of 50 µs prints as 10.00x.
    ratio("for information: node append vs batched plain (per node)", "BM_AppendNode_Store/real_time",
          "BM_AppendNode_PlainBatched/real_time", 1000);
    std::printf("\n");
    print_bench_lines();
  }

 private:
  // Prints nothing when either side has no time, for example because a command-line filter left it
  // out or its run failed. Otherwise it also saves both times, with the plain one already per
  // item, for print_bench_lines.
  void ratio(const char* label, const std::string& store, const std::string& plain, double plain_items) const {
    auto s = seconds_.find(store), p = seconds_.find(plain);
    if (s == seconds_.end() || p == seconds_.end()) return;
    std::printf("  %-58s %8.2fx\n", label, s->second / (p->second / plain_items));
    lines_.push_back({label, s->second, p->second / plain_items});
  }

 public:
  // Real time per operation in each benchmark's unit, ours against plain SQLite.
  void print_bench_lines() const {
    for (const auto& [label, ours, plain] : lines_) {
      // The label text decides the unit and wording of the line, so rewording a label in
      // print_ratios can change what is printed here. A label containing "nodes_by_kind" is shown
      // in ms, and one containing "batched" gets a fixed title.
      const bool query = label.find("nodes_by_kind") != std::string::npos;
      const bool batched = label.find("batched") != std::string::npos;
      velmora::bench::print_bench_line("hypergraph_store",
                                       batched ? std::string("store node append vs 1000 per transaction (µs/node)")
                                               : "store " + label + (query ? " (ms)" : " (µs/op)"),
                                       ours, plain, batched ? "SQLite batched" : "plain SQLite", false);
    }
  }

 private:
  // Mutable because the const method ratio appends to it. It must be filled before
  // print_bench_lines reads it, which is why print_ratios makes that call last.
  mutable std::vector<std::tuple<std::string, double, double>> lines_;
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  std::error_code ec;
  // Runs last, when the benchmark functions have returned and their databases are no longer
  // needed. The error_code overload reports a failed deletion through ec instead of throwing, so
  // the results already printed still end in a normal exit.
  fs::remove_all(bench_dir(), ec);
  return 0;
}
