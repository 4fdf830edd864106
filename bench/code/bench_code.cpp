// The code tools over MCP on code indexes of a large Cargo workspace, made
// once by the generator (code_index_gen.hpp) into <build>/bench-data/code:
// 100,000 and 1,000,000 nodes for every tool, 10,000 more for the semantic
// search, with a workspace store of as many velmora.code.symbol nodes for
// velmora_code_find_symbol.
//
// For each tool and size: a fresh daemon's first call, then repeated calls
// with varied arguments over the unchanged store, against the floor
// (code_floor.cpp: one plain SQL pass in a program of its own), the two run
// in turn. The semantic search: a call on the built index, first in a fresh
// daemon and repeated, against a scan of the vector file, one pass over the
// id map and the hits' rows; the first call that embeds every document
// (meta file removed) against the floor of writing the index files with the
// same worker. Peak memory: one daemon serving every tool at the largest
// size.
//
// BENCH_CODE_SIZES (e.g. "100000") limits the sizes of the tool rows;
// BENCH_CODE_ROUNDS sets the fresh-daemon rounds at 100,000 nodes (3; the
// 1M rows run 2, and fewer repeated calls: see bench/README.md).
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bench_daemon.hpp"
#include "../bench_line.hpp"
#include "../bench_stats.hpp"
#include "code_index_gen.hpp"
#include "velmora_ml/ml_handle.hpp"
#include "velmora_rust_indexer/code_index_store.hpp"

namespace {

using velmora::bench::median;

namespace fs = std::filesystem;
using velmora::bench::BenchDaemon;
using velmora::bench::bench_failed;
using Clock = std::chrono::steady_clock;

constexpr const char* kBench = "code";
constexpr const char* kWorkspace = "01HBENCHC0DE1NDEX000000000";
// Bumped whenever the generator writes something else.
constexpr const char* kDataVersion = "ready-1";

std::string size_label(std::size_t n) { return n >= 1000000 ? std::to_string(n / 1000000) + "M" : std::to_string(n / 1000) + "k"; }

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One generated size: a daemon root whose home holds the code index of `ws`
// (and, linked, of the composer's code root), and a root whose one
// workspace store holds the symbol nodes.
struct Data {
  std::size_t nodes;
  fs::path dir, root, ws, index, symbol_root;
  fs::path store() const { return index / "store.sqlite"; }
  fs::path symbol_store() const { return symbol_root / "workspaces" / (std::string(kWorkspace) + ".sqlite"); }
};

// The code index path the daemon computes under `home`.
fs::path index_dir_under(const fs::path& home, const fs::path& root) {
  const char* saved = std::getenv("HOME");
  const std::string before = saved ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  const fs::path dir = velmora::rust_indexer::code_index_store_path(root.string()).parent_path();
  if (saved) ::setenv("HOME", before.c_str(), 1); else ::unsetenv("HOME");
  return dir;
}

Data ensure_data(std::size_t nodes, bool symbols) {
  Data d;
  d.nodes = nodes;
  d.dir = fs::path(VELMORA_BENCH_DATA_DIR) / "code" / std::to_string(nodes);
  d.root = d.dir / "root";
  d.ws = d.dir / "ws";
  d.symbol_root = d.dir / "symbol-root";
  const fs::path home = d.root / "home";
  if (!fs::exists(d.dir / kDataVersion)) {
    const auto t0 = Clock::now();
    fs::remove_all(d.dir);
    fs::create_directories(d.ws);
    fs::create_directories(home);
    d.index = index_dir_under(home, fs::canonical(d.ws));
    auto g = velmora::bench::code::generate_code_index(d.index, kWorkspace, nodes);
    velmora::bench::code::generate_semantic_index(d.index, std::string(velmora::ml::kMlEmbedModelId));
    // The composer's code layer reads the index of ~/.velmora/rust itself.
    const fs::path rust_root = home / ".velmora" / "rust";
    const fs::path compose_dir = index_dir_under(home, fs::canonical(rust_root));
    fs::create_directory_symlink(d.index, compose_dir);
    std::ofstream(d.dir / kDataVersion) << g.nodes << " nodes " << g.edges << " edges " << g.semantic_documents
                                        << " semantic documents\n";
    std::printf("generated the code index of %zu nodes, %zu edges in %.1f s\n", g.nodes, g.edges,
                std::chrono::duration<double>(Clock::now() - t0).count());
  }
  d.index = index_dir_under(home, fs::canonical(d.ws));
  if (symbols && !fs::exists(d.symbol_root / kDataVersion)) {
    fs::remove_all(d.symbol_root);
    velmora::bench::code::generate_symbol_store(d.symbol_store(), kWorkspace, nodes);
    std::ofstream(d.symbol_root / kDataVersion) << nodes << " symbols\n";
  }
  return d;
}

std::vector<std::string> column_values(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench_failed(kBench, "open " + db_path.string());
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) bench_failed(kBench, sqlite3_errmsg(db));
  std::vector<std::string> out;
  while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

struct FloorRun {
  std::size_t rows;
  double seconds;
};

// code_floor over `store` for `tool` with `arg`.
FloorRun run_floor(const fs::path& store, const std::string& tool, const std::string& arg, const std::string& k = "10") {
  int out[2];
  if (::pipe(out) != 0) bench_failed(kBench, "pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(VELMORA_BENCH_CODE_FLOOR, VELMORA_BENCH_CODE_FLOOR, store.c_str(), kWorkspace, tool.c_str(), arg.c_str(),
            k.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  FloorRun r{};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "rows %zu seconds %lf", &r.rows, &r.seconds) != 2)
    bench_failed(kBench, "code_floor " + tool + " failed: " + text);
  return r;
}

// The number of rows in a tool's text answer: the length of its array, 1
// for any other value.
std::size_t answer_rows(const std::string& reply) {
  auto r = nlohmann::json::parse(reply, nullptr, false);
  if (r.is_discarded() || !r.contains("result")) return 0;
  const auto& content = r["result"]["content"];
  if (!content.is_array() || content.empty() || !content[0].contains("text")) return 0;
  auto text = nlohmann::json::parse(content[0]["text"].get<std::string>(), nullptr, false);
  return text.is_array() ? text.size() : 1;
}

struct Tool {
  std::string label;      // in the metric
  std::string name;       // the MCP tool
  std::string floor;      // code_floor's tool
  bool on_symbol_root = false;
  bool lookup = false;    // repeated-call goal of 100 ms at 1M
  std::vector<std::string> args;  // the query texts, the first for the first call
  std::function<std::string(const std::string&)> arguments;
};

std::vector<Tool> tools_for(const Data& d) {
  namespace g = velmora::bench::code;
  const std::string root = json_text(d.ws.string());
  auto rare = g::rare_names(d.index, 6);
  auto common = g::common_name_parts();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < std::max(rare.size(), common.size()); ++i) {
    if (i < rare.size()) names.push_back(rare[i]);
    if (i < common.size()) names.push_back(common[i]);
  }
  std::vector<std::string> types = {"Display", "Config", "Span"};
  types.insert(types.begin(), rare.begin(), rare.begin() + std::min<std::size_t>(3, rare.size()));
  const auto symbols = column_values(d.symbol_store(),
                                     "SELECT json_extract(attrs, '$.name') FROM nodes WHERE rowid % 9973 = 11 LIMIT 8");
  auto with = [root](const char* member) {
    return [root, member](const std::string& a) {
      return "{\"workspace_root\":" + root + ",\"" + member + "\":" + json_text(a) + "}";
    };
  };
  std::vector<Tool> out;
  out.push_back({"velmora_rust_find_symbol", "velmora_rust_find_symbol", "symbols", false, true, names, with("name")});
  out.push_back({"velmora_rust_find_impls", "velmora_rust_find_impls", "impls", false, true, types, with("target")});
  out.push_back({"velmora_rust_find_references", "velmora_rust_find_references", "references", false, true, names,
                 with("target")});
  out.push_back({"velmora_rust_cites", "velmora_rust_cites", "cites", false, false, {"parse", "token", "Config", "e"},
                 with("target")});
  out.push_back({"velmora_rust_stats", "velmora_rust_stats", "stats", false, false, {""},
                 [root](const std::string&) { return "{\"workspace_root\":" + root + "}"; }});
  out.push_back({"velmora_rust_list_crates", "velmora_rust_list_crates", "crates", false, false, {""},
                 [root](const std::string&) { return "{\"workspace_root\":" + root + "}"; }});
  out.push_back({"velmora_compose code layer", "velmora_compose", "compose", false, false, names,
                 [ws = json_text(d.ws.string())](const std::string& a) {
                   return "{\"query\":" + json_text(a) + ",\"workspace\":" + ws + "}";
                 }});
  out.push_back({"velmora_code_find_symbol", "velmora_code_find_symbol", "code_symbol", true, true, symbols,
                 [](const std::string& a) { return "{\"name\":" + json_text(a) + "}"; }});
  return out;
}

class Session {
 public:
  Session(const fs::path& root, const fs::path& log) : d_(kBench, "VELMORA_BENCH_CODE_DAEMON", root, log) {
    d_.initialize();
  }
  // The call's time in seconds; fails the bench on an error answer.
  double call(const std::string& tool, const std::string& arguments, std::size_t* rows = nullptr) {
    std::string reply;
    const double s = d_.call(++id_, tool, arguments, reply);
    if (BenchDaemon::is_error(reply)) bench_failed(kBench, tool + " " + arguments + " failed: " + reply.substr(0, 400));
    if (rows) *rows = answer_rows(reply);
    return s;
  }
  long hwm_kib() const { return velmora::bench::vm_hwm_kib(d_.pid()); }

 private:
  BenchDaemon d_;
  long id_ = 1;
};

void row(const std::string& metric, double ours, double peer, const std::string& peer_name, double goal) {
  velmora::bench::print_bench_line(kBench, metric, ours, peer, peer_name, false, goal);
}

// Every tool at one size: rounds of a fresh daemon's first call and the
// floor of the same query in turn, then repeated calls in the last daemon.
void bench_tools(const Data& d, int rounds, int repeats, long* peak_kib) {
  const std::string n = size_label(d.nodes);
  const fs::path log = d.dir / "daemon.log";
  for (const Tool& t : tools_for(d)) {
    const fs::path root = t.on_symbol_root ? d.symbol_root : d.root;
    const fs::path store = t.on_symbol_root ? d.symbol_store() : d.store();
    std::vector<double> first, floor_first, repeated, floor_all;
    for (int r = 0; r < rounds; ++r) {
      const std::string& a = t.args[static_cast<std::size_t>(r) % t.args.size()];
      std::size_t ours_rows = 0;
      {
        Session s(root, log);
        first.push_back(s.call(t.name, t.arguments(a), &ours_rows) * 1000);
        if (r + 1 == rounds) {
          for (int i = 0; i < repeats; ++i)
            repeated.push_back(s.call(t.name, t.arguments(t.args[static_cast<std::size_t>(i) % t.args.size()])) * 1000);
          *peak_kib = std::max(*peak_kib, s.hwm_kib());
          std::printf("%s at %s: VmHWM %.0f MiB after %d calls\n", t.label.c_str(), n.c_str(), s.hwm_kib() / 1024.0,
                      repeats + 1);
        }
      }
      const FloorRun f = run_floor(store, t.floor, a, t.floor == "compose" ? "5" : "10");
      floor_first.push_back(f.seconds * 1000);
      std::printf("%s at %s, %s: first call %.1f ms (%zu rows), floor %.1f ms (%zu rows)\n", t.label.c_str(),
                  n.c_str(), json_text(a).c_str(), first.back(), ours_rows, f.seconds * 1000, f.rows);
    }
    const double floor_ms = median(floor_first);
    row(t.label + " at " + n + " nodes, first call in a fresh daemon, median of " + std::to_string(rounds) + " (ms)",
        median(first), floor_ms, "one SQL pass (code_floor)", 1.2);
    const double p50 = median(repeated);
    if (t.lookup && d.nodes >= 1000000) {
      row(t.label + " at " + n + " nodes, repeated calls p50 of " + std::to_string(repeats) + " (ms)", p50, 100,
          "100 ms", 1);
    } else {
      row(t.label + " at " + n + " nodes, repeated calls p50 of " + std::to_string(repeats) + " (ms)", p50, floor_ms,
          "the first-call floor", 1.5);
    }
  }
}

const std::vector<std::string> kSemanticQueries = {"parse the token stream", "resolve a path in scope",
                                                   "render the hover text", "load the manifest of a crate"};

std::string semantic_arguments(const Data& d, const std::string& q) {
  return "{\"workspace_root\":" + json_text(d.ws.string()) + ",\"query\":" + json_text(q) + ",\"k\":10}";
}

// The semantic search on the built index at one size: its p50 repeated, in
// ms, for the growth row.
double bench_semantic(const Data& d, int rounds, int repeats, long* peak_kib) {
  const std::string n = size_label(d.nodes);
  const fs::path log = d.dir / "daemon.log";
  const auto meta = d.index / "code_dense.meta.json";
  const auto meta_time = fs::last_write_time(meta);
  std::vector<double> first, repeated, floor;
  for (int r = 0; r < rounds; ++r) {
    {
      Session s(d.root, log);
      first.push_back(s.call("velmora_rust_semantic_search", semantic_arguments(d, kSemanticQueries[0])) * 1000);
      for (int i = 0; i < repeats; ++i)
        repeated.push_back(
            s.call("velmora_rust_semantic_search",
                   semantic_arguments(d, kSemanticQueries[static_cast<std::size_t>(i) % kSemanticQueries.size()])) * 1000);
      *peak_kib = std::max(*peak_kib, s.hwm_kib());
    }
    floor.push_back(run_floor(d.store(), "semantic", "", "10").seconds * 1000);
    std::printf("semantic search at %s: first call %.1f ms, floor %.1f ms\n", n.c_str(), first.back(), floor.back());
  }
  if (fs::last_write_time(meta) != meta_time) bench_failed(kBench, "the semantic index was rebuilt: its meta file does not match");
  const double floor_ms = median(floor);
  row("velmora_rust_semantic_search at " + n + " nodes on the built index, first call in a fresh daemon, median of " +
          std::to_string(rounds) + " (ms)",
      median(first), floor_ms, "vector scan + id map + hit rows", 1.2);
  const double p50 = median(repeated);
  row("velmora_rust_semantic_search at " + n + " nodes on the built index, repeated calls p50 of " +
          std::to_string(repeats * rounds) + " (ms)",
      p50, floor_ms, "vector scan + id map + hit rows", 1.5);
  return p50;
}

// The first call that embeds every document, against the same documents
// sent to the same worker and the index files written.
void bench_semantic_build(const Data& d) {
  const std::string n = size_label(d.nodes);
  const auto meta = d.index / "code_dense.meta.json";
  const std::string kept = [&] {
    std::ifstream in(meta);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  fs::remove(meta);
  double ours;
  {
    Session s(d.root, d.dir / "daemon.log");
    ours = s.call("velmora_rust_semantic_search", semantic_arguments(d, kSemanticQueries[1])) * 1000;
  }
  const double floor_ms = run_floor(d.store(), "semantic_build", std::string(VELMORA_BENCH_UV_DIR) + "/uv").seconds * 1000;
  std::printf("semantic build at %s: %.0f ms, floor %.0f ms\n", n.c_str(), ours, floor_ms);
  // The daemon's build is as good as the generated one; keep it.
  if (!fs::exists(meta)) std::ofstream(meta) << kept;
  row("velmora_rust_semantic_search at " + n + " nodes, the call that embeds every document (ms)", ours, floor_ms,
      "same worker + documents in one query + files written", 1.5);
}

// One daemon serving every tool at `d`'s size in turn; its peak memory.
long serving_peak(const Data& d) {
  long peak = 0;
  {
    Session s(d.root, d.dir / "daemon.log");
    for (const Tool& t : tools_for(d)) {
      if (t.on_symbol_root) continue;
      for (const auto& a : t.args) (void)s.call(t.name, t.arguments(a));
    }
    for (const auto& q : kSemanticQueries) (void)s.call("velmora_rust_semantic_search", semantic_arguments(d, q));
    peak = s.hwm_kib();
  }
  return peak;
}

}  // namespace

int main() {
  std::vector<std::size_t> sizes = {100000, 1000000};
  if (const char* only = std::getenv("BENCH_CODE_SIZES")) {
    sizes.clear();
    for (std::string s = only; !s.empty();) {
      const auto comma = s.find(',');
      sizes.push_back(std::strtoull(s.substr(0, comma).c_str(), nullptr, 10));
      s = comma == std::string::npos ? "" : s.substr(comma + 1);
    }
  }
  const int rounds = std::getenv("BENCH_CODE_ROUNDS") ? std::atoi(std::getenv("BENCH_CODE_ROUNDS")) : 3;

  // The semantic search's smallest size, then the tool sizes.
  std::map<std::size_t, double> semantic_p50;
  {
    const Data small = ensure_data(10000, false);
    long small_peak = 0;
    semantic_p50[small.nodes] = bench_semantic(small, rounds, 10, &small_peak);
    bench_semantic_build(small);
  }
  long peak_kib = 0;
  std::size_t largest = 0;
  for (std::size_t nodes : sizes) {
    const Data d = ensure_data(nodes, true);
    const bool big = nodes >= 1000000;
    bench_tools(d, big ? 2 : rounds, big ? 10 : 20, &peak_kib);
    semantic_p50[nodes] = bench_semantic(d, big ? 2 : rounds, 10, &peak_kib);
    if (!big) bench_semantic_build(d);
    largest = nodes;
  }
  if (semantic_p50.count(100000) && semantic_p50.count(1000000)) {
    row("velmora_rust_semantic_search growth from 100k to 1M nodes (p50 ratio)",
        semantic_p50[1000000] / semantic_p50[100000], 12, "12 (for 10x the nodes)", 1);
  }
  if (semantic_p50.count(10000) && semantic_p50.count(100000)) {
    row("velmora_rust_semantic_search growth from 10k to 100k nodes (p50 ratio)",
        semantic_p50[100000] / semantic_p50[10000], 12, "12 (for 10x the nodes)", 1);
  }
  if (largest) {
    const Data d = ensure_data(largest, true);
    const long serving = serving_peak(d);
    row("peak memory (VmHWM) of one daemon serving every rust tool and the semantic search at " + size_label(largest) +
            " nodes (MiB)",
        serving / 1024.0, 512, "512 MiB", 1);
    row("peak memory (VmHWM) of any fresh daemon of the tool rows, up to " + size_label(largest) + " nodes (MiB)",
        peak_kib / 1024.0, 512, "512 MiB", 1);
  }
  return 0;
}
