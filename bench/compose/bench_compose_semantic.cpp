// The composer's semantic layer over a workspace retrieval index of
// 1,000,000 nodes (BENCH_COMPOSE_VECTORS sets another size), made once into
// <build>/bench-data/compose-semantic-<n> (semantic_workspace.hpp), against
// its floor: the same hits computed in the same run by one plain pass over
// the same files (the FTS5 top 50 through a fresh connection, the vector
// file loaded and scanned, the id map parsed once by simdjson for the hits'
// ids, fused as the layer fuses). Every answer's hits are checked against
// the floor's.
//
// `velmora_compose` is called through `velmora-daemon --mcp`, its calls
// alternating with the floor's, for three queries: words in a tenth of the
// texts (the heaviest full-text part), a rare word, and words no text
// holds (the dense part alone). Rows:
//   - repeated calls over unchanged files, p50 and p99 against the floor's;
//   - the first call after the files changed (their change time moved), in
//     the same daemon, against the floor;
//   - the first call of a fresh daemon, against the floor;
//   - the retriever's open in this process, over unchanged files (against
//     100 ms) and after they changed;
//   - the daemon's peak memory (VmHWM) against 512 MiB.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../bench_daemon.hpp"
#include "../bench_line.hpp"
#include "../bench_stats.hpp"
#include "semantic_workspace.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/kept_state.hpp"
#include "velmora_compose/internal/fts5_match.hpp"
#include "velmora_compose/semantic_layer.hpp"
#include "velmora_ml/fake_embedder.hpp"

namespace {

namespace fs = std::filesystem;
namespace sem = velmora::bench::semantic;
using velmora::bench::elapsed_ms;
using velmora::bench::median;
using sem::fail;

constexpr std::size_t kTopK = 10;
constexpr std::size_t kSide = 50;

struct Hit {
  std::string node_id;
  std::string kind;
  float score;
};

// The floor: the layer's hits by one plain pass over the files.
std::vector<Hit> floor_hits(const sem::Paths& p, const std::string& query, std::size_t k) {
  struct Lex {
    std::string node_id, kind;
    float score;
  };
  std::vector<Lex> lexical;
  const std::string match = velmora::compose::internal::fts5_match_expression(query);
  if (!match.empty()) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(p.fts().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("floor open");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT node_id, kind, -bm25(docs) FROM docs WHERE docs MATCH ?1 "
                           "ORDER BY bm25(docs) LIMIT 50",
                           -1, &st, nullptr) != SQLITE_OK)
      fail(sqlite3_errmsg(db));
    sqlite3_bind_text(st, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
      lexical.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                         static_cast<float>(sqlite3_column_double(st, 2))});
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  const auto q = velmora::ml::FakeEmbedder::embed_one(query);
  auto backend = velmora::retrieval::TurboBackend::load(p.tvim(), velmora::retrieval::kDenseDim);
  if (!backend) fail("floor load: " + backend.error().message());
  const auto found = (*backend)->search(q, kSide);
  backend->reset();
  // The id map through simdjson, the hits' ids looked up as it is walked.
  std::unordered_set<std::uint64_t> wanted(found.ids.begin(), found.ids.end());
  std::unordered_map<std::uint64_t, std::string> names;
  {
    auto text = velmora::common::read_file(p.idmap());
    if (!text) fail("floor id map: " + text.error());
    text->reserve(text->size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser parser;
    simdjson::dom::object members;
    if (parser.parse(*text).get(members)) fail("floor id map: not JSON");
    for (auto member : members) {
      const std::uint64_t id = std::strtoull(std::string(member.key).c_str(), nullptr, 10);
      std::string_view node;
      if (member.value.get_string().get(node)) fail("floor id map: a value is not a string");
      if (wanted.count(id)) names[id] = std::string(node);
    }
  }

  float best = 1e-6f;
  for (const auto& h : lexical)
    if (!std::isnan(h.score) && h.score > best) best = h.score;
  std::vector<Hit> merged;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& h : lexical) {
    const float lex = std::clamp(h.score / best, 0.0f, 1.0f);
    if (auto it = at.find(h.node_id); it != at.end()) {
      merged[it->second] = {h.node_id, h.kind, 0.5f * lex};
    } else {
      at.emplace(h.node_id, merged.size());
      merged.push_back({h.node_id, h.kind, 0.5f * lex});
    }
  }
  for (std::size_t i = 0; i < found.ids.size(); ++i) {
    auto node = names.find(found.ids[i]);
    if (node == names.end()) continue;
    const float d = std::clamp(found.scores[i], 0.0f, 1.0f);
    if (auto it = at.find(node->second); it != at.end()) {
      merged[it->second].score = std::fma(0.5f, d, merged[it->second].score);
    } else {
      at.emplace(node->second, merged.size());
      merged.push_back({node->second, "unknown", d * 0.5f});
    }
  }
  std::stable_sort(merged.begin(), merged.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (merged.size() > k) merged.resize(k);
  return merged;
}

struct Answer {
  std::vector<Hit> hits;
  std::string status;
  double total_elapsed_ms = NAN;
};

Answer parse_answer(const std::string& reply) {
  auto rpc = nlohmann::json::parse(reply);
  if (!rpc.contains("result")) fail("compose failed: " + reply.substr(0, 300));
  auto env = nlohmann::json::parse(rpc["result"]["content"][0]["text"].get<std::string>());
  Answer a;
  const auto& sem_report = env["data"]["semantic"];
  a.status = sem_report["status"]["kind"].get<std::string>();
  if (a.status != "ok") fail("semantic layer not ok: " + sem_report["status"].dump());
  for (const auto& h : sem_report["hits"])
    a.hits.push_back({h["node_id"].get<std::string>(), h["kind"].get<std::string>(),
                      h["score"].is_null() ? NAN : static_cast<float>(h["score"].get<double>())});
  if (env["data"]["meta"].contains("total_elapsed_ms"))
    a.total_elapsed_ms = env["data"]["meta"]["total_elapsed_ms"].get<double>();
  return a;
}

// Equal hits, in the same order except among equal scores.
void check_same(const std::vector<Hit>& ours, const std::vector<Hit>& floor, const std::string& what) {
  auto key = [](std::vector<Hit> v) {
    std::stable_sort(v.begin(), v.end(), [](const Hit& a, const Hit& b) {
      return a.score != b.score ? a.score > b.score : a.node_id < b.node_id;
    });
    std::string s;
    for (const auto& h : v) s += h.node_id + "/" + h.kind + "/" + std::to_string(h.score) + " ";
    return s;
  };
  if (ours.size() != floor.size() || key(ours) != key(floor))
    fail(what + ": the hits differ from the floor's\n ours:  " + key(ours) + "\n floor: " + key(floor));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// Moves the index files' change time, as a rewrite by their writer does.
void touch(const sem::Paths& p) {
  for (const auto& f : {p.tvim(), p.idmap()})
    if (::chmod(f.c_str(), 0644) != 0) fail("chmod " + f.string());
}

std::string compose_args(const std::string& query, const sem::Paths& p) {
  return nlohmann::json{{"query", query}, {"workspace", p.project.string()}, {"top_k_per_layer", kTopK}}.dump();
}

void row(const std::string& metric, double ours, double peer, const std::string& peer_name, double goal) {
  velmora::bench::print_bench_line("compose_semantic", metric, ours, peer, peer_name, false, goal);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* size_env = std::getenv("BENCH_COMPOSE_VECTORS");
  const std::size_t n = size_env ? std::strtoull(size_env, nullptr, 10) : 1000000;
  const int reps = std::getenv("BENCH_COMPOSE_REPS") ? std::atoi(std::getenv("BENCH_COMPOSE_REPS")) : 15;
  const fs::path root = fs::path(VELMORA_BENCH_DATA_DIR) / ("compose-semantic-" + std::to_string(n));
  const sem::Paths p = sem::workspace(root, n);
  const std::string size = n % 1000000 == 0 ? std::to_string(n / 1000000) + "M" : std::to_string(n / 1000) + "k";
  struct Query {
    const char* label;
    std::string text;
  };
  const Query queries[] = {{"words in a tenth of the texts", "evidence for the kamirka"},
                           {"a rare word", "quillwort"},
                           {"no word in any text", "zzyzx qwxv"}};
  // The files settle before the first call, so what it reads may be kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  // The open, in this process.
  {
    auto embedder = std::make_shared<velmora::ml::FakeEmbedder>();
    const fs::path base = p.home / ".velmora";
    std::vector<double> kept_open, kept_drop, cold_open;
    auto once = [&](std::vector<double>& open_ms, std::vector<double>* drop_ms) {
      std::optional<velmora::compose::SemanticLayer> layer;
      open_ms.push_back(elapsed_ms([&] {
        auto opened = velmora::compose::open_semantic_layer(base, sem::kWorkspaceId, embedder);
        if (!opened) fail("open: " + opened.error().message());
        layer.emplace(std::move(*opened));
      }));
      const double d = elapsed_ms([&] { layer.reset(); });
      if (drop_ms) drop_ms->push_back(d);
    };
    std::vector<double> ignored;
    once(ignored, nullptr);  // reads what later opens may keep
    for (int r = 0; r < reps; ++r) once(kept_open, &kept_drop);
    for (int r = 0; r < 5; ++r) {
      touch(p);
      once(cold_open, nullptr);
    }
    velmora::common::drop_all_kept_state();
    std::printf("open %s: over unchanged files p50 %.2f ms (drop %.2f ms), after a change %.0f ms\n", size.c_str(),
                median(kept_open), median(kept_drop), median(cold_open));
    row("retriever open " + size + ", files unchanged, p50 (ms)", median(kept_open), 100, "the 100 ms goal", 1.0);
    row("retriever open and drop " + size + ", files unchanged, p99 (ms)",
        percentile(kept_open, 0.99) + percentile(kept_drop, 0.99), 100, "the 100 ms goal", 1.0);
    row("retriever open " + size + ", after the files changed (ms)", median(cold_open), NAN, "-", NAN);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }

  const fs::path log_dir = root / "logs";
  fs::create_directories(log_dir);
  long id = 100;
  std::vector<double> fresh_ours, fresh_floor;
  long hwm_kib = 0;
  for (int d = 0; d < 3; ++d) {
    velmora::bench::BenchDaemon daemon("bench_compose_semantic", "BENCH_COMPOSE_DAEMON", root,
                                       log_dir / ("daemon-" + std::to_string(d) + ".log"));
    daemon.initialize();
    std::string reply;
    const Query& q = queries[d % 3];
    fresh_ours.push_back(daemon.call(++id, "velmora_compose", compose_args(q.text, p), reply) * 1000);
    std::vector<Hit> fh;
    fresh_floor.push_back(elapsed_ms([&] { fh = floor_hits(p, q.text, kTopK); }));
    check_same(parse_answer(reply).hits, fh, std::string("first call: ") + q.label);
    if (d < 2) {
      hwm_kib = std::max(hwm_kib, velmora::bench::vm_hwm_kib(daemon.pid()));
      if (daemon.end() != 0) fail("the daemon did not exit 0");
      continue;
    }
    for (const auto& query : queries) {
      // What the call after a change read was not kept (the files had just
      // changed): one call over the settled files keeps it.
      (void)daemon.call(++id, "velmora_compose", compose_args(query.text, p), reply);
      std::vector<double> ours, floor, inside;
      for (int r = 0; r < reps; ++r) {
        ours.push_back(daemon.call(++id, "velmora_compose", compose_args(query.text, p), reply) * 1000);
        const Answer a = parse_answer(reply);
        inside.push_back(a.total_elapsed_ms);
        std::vector<Hit> fh2;
        floor.push_back(elapsed_ms([&] { fh2 = floor_hits(p, query.text, kTopK); }));
        check_same(a.hits, fh2, query.label);
      }
      std::vector<double> changed, changed_floor;
      for (int r = 0; r < 5; ++r) {
        touch(p);
        changed.push_back(daemon.call(++id, "velmora_compose", compose_args(query.text, p), reply) * 1000);
        changed_floor.push_back(elapsed_ms([&] { (void)floor_hits(p, query.text, kTopK); }));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      std::printf("%s %-32s repeated p50 %.1f p99 %.1f ms (pack total %.1f ms)  floor p50 %.1f p99 %.1f ms  "
                  "after a change %.1f ms (floor %.1f)\n",
                  size.c_str(), query.label, median(ours), percentile(ours, 0.99), median(inside), median(floor),
                  percentile(floor, 0.99), median(changed), median(changed_floor));
      const std::string what = std::string("semantic layer ") + size + ", " + query.label;
      row(what + ", repeated calls p50 (ms)", median(ours), median(floor), "one pass over the same files", 1.2);
      row(what + ", repeated calls p99 (ms)", percentile(ours, 0.99), percentile(floor, 0.99),
          "one pass over the same files", 1.2);
      row(what + ", first call after the files changed (ms)", median(changed), median(changed_floor),
          "one pass over the same files", 1.2);
    }
    hwm_kib = std::max(hwm_kib, velmora::bench::vm_hwm_kib(daemon.pid()));
    if (daemon.end() != 0) fail("the daemon did not exit 0");
  }
  std::printf("%s first call of a fresh daemon: median %.1f ms, floor %.1f ms; peak memory %.0f MiB\n", size.c_str(),
              median(fresh_ours), median(fresh_floor), hwm_kib / 1024.0);
  row("semantic layer " + size + ", first call of a fresh daemon (ms)", median(fresh_ours), median(fresh_floor),
      "one pass over the same files", 1.2);
  row("peak memory (VmHWM) of the daemon, semantic layer " + size + " (MiB)", hwm_kib / 1024.0, 512, "512 MiB",
      1.0);
  return 0;
}
