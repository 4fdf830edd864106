// Claims with evidence and their provenance, over workspaces of 13,000,
// 100,000 and 1,000,000 nodes (BENCH_CLAIMS_SIZES) holding PDF spans (60%),
// doc blocks (10%), code items of the eight searched kinds (20%) and claims
// (10%, each evidenced by a span), made once into <build>/bench-data:
//  - velmora_author_claim over MCP with one pdf_span, code_path or doc_path
//    reference, or one of each, whose match is the first node of its kind
//    stored, the last (for a code path: the last static, the last kind
//    searched), or nowhere, against the same call without evidence plus
//    20 ms; and the peak memory above its start of three such calls
//    (VmHWM after clear_refs), against the same calls without evidence
//    plus 20 MiB. The three lookups alone in this process (no write), and
//    one SQL pass finding the same late span (SQLite's JSON, every span of
//    the workspace read), are context.
//  - the evidence keys made for a store that has none (a copy of the store
//    as generated, as an earlier version left it): the time, against one
//    read of the keyed kinds' rows, and the bytes the file grew by.
//  - velmora_get_provenance of a claim whose answer holds 13,332 nodes
//    (1,111 claims derived three levels deep, 11 spans each), and the same
//    walk in this process through the store, against a plain walk of the
//    same edges: SQLite statements prepared once, in one read transaction,
//    each row's attributes parsed with nlohmann::json and the same JSON
//    text written (goal 1.1x).
// VELMORA_BENCH_CLAIMS_DAEMON runs another build of the daemon in place of
// this one; VELMORA_BENCH_CLAIMS_COMPARE runs one beside it, call for call
// in the same rounds (VELMORA_BENCH_CLAIMS_COMPARE_NAME names it in the
// rows); BENCH_CLAIMS_ROUNDS sets the calls per row (7); BENCH_CLAIMS_KEYS_ONLY
// measures only the keys' making.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../bench_daemon.hpp"
#include "../bench_line.hpp"
#include "../bench_stats.hpp"
#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/internal/store_impl.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_claims/evidence_keys.hpp"
#include "velmora_claims/provenance.hpp"
#include "velmora_claims/resolve.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = velmora::hypergraph_core;
using nlohmann::json;
using velmora::bench::bench_failed;
using velmora::bench::BenchDaemon;
using velmora::bench::elapsed_ms;
using velmora::bench::median;
using velmora::bench::print_bench_line;

// Prefix of the message with which bench_failed ends the run, so a failure in a shared log can be
// told apart from another bench's.
constexpr const char* kBench = "bench_claims";
// The order matters: item c takes kind c % 8, and make_workspace finds the last static by c % 8 ==
// 7, so the static kind has to stay at index 7. keyed_rows_read_ms also builds its kind list from
// this array.
constexpr const char* kCodeKinds[] = {"velmora.code.fn",       "velmora.code.struct", "velmora.code.enum",
                                      "velmora.code.trait",    "velmora.code.module", "velmora.code.type_alias",
                                      "velmora.code.constant", "velmora.code.static"};
// Twenty pages of 24 lines each, as span_attrs lays them out.
constexpr int kSpansPerPaper = 480;
// The tree's size follows from this: 1 + 10 + 100 + 1,000 = 1,111 claims.
constexpr int kFanOut = 10;  // derived claims per claim, three levels deep
constexpr int kEvidencePerClaim = 11;

// Unset and empty both give the fallback, while text that is not a number reads as 0.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Reads a comma-separated list of node counts. An entry that is empty or not a number makes stoull
// throw, and nothing here catches it, so the run ends there.
std::vector<std::size_t> sizes() {
  const char* v = std::getenv("BENCH_CLAIMS_SIZES");
  std::vector<std::size_t> out;
  std::stringstream in(v && *v ? v : "13000,100000,1000000");
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoull(part));
  return out;
}

// Nearest-rank percentile: the value at rank ceil(0.99 n). With 15 values that is ceil(14.85) =
// 15, the slowest one; with 100 it is rank 99, the second slowest. Below 100 values the figure is
// simply the maximum.
double p99(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1];
}

// ---- the workspace ----

json span_attrs(std::size_t s) {
  // Everything is computed from the index, so make_workspace can rebuild the first and last span's
  // attributes for the references without reading the store. Span 505 has k = 25: file p00001.pdf,
  // page 1, second line, y0 = 60.125 + 28.5 = 88.625 and y1 = 100.375.
  const std::size_t k = s % kSpansPerPaper;
  // The offsets are multiples of 1/8, which a double holds exactly, so y0 * 1000 is a whole number
  // (88.625 gives 88625). The milli values in the references and the round() in the SQL pass
  // therefore agree without tolerance.
  const double y0 = 60.125 + static_cast<double>(k % 24) * 28.5;
  char path[48];
  std::snprintf(path, sizeof path, "papers/p%05zu.pdf", s / kSpansPerPaper);
  return {{"path", path},
          {"page", k / 24},
          {"y0", y0},
          {"y1", y0 + 11.75},
          {"text", "Span " + std::to_string(s) + ": the treated cohort shows the effect at every dose we tried."}};
}

json doc_attrs(std::size_t d) {
  char file[48];
  std::snprintf(file, sizeof file, "src/m%05zu.rs", d / 200);
  const std::size_t line = 1 + (d % 200) * 7;
  return {{"span", {{"file", file}, {"begin", {line, 5}}, {"end", {line + 3, 1}}}},
          {"text", "/// Returns the item " + std::to_string(d) + " of the table, or none when it is gone."}};
}

// The full index is part of the name, so each path occurs once: item 250 is
// crate::m00002::item0000250. A lookup can then match one node at most among the generated items.
std::string code_path(std::size_t c) {
  char path[64];
  std::snprintf(path, sizeof path, "crate::m%05zu::item%07zu", c / 100, c);
  return path;
}

// What the bench needs to know of a workspace it made.
struct Workspace {
  // `store` is the file the daemons open and add claims to, so it changes with each run;
  // `pristine` is the copy taken right after generation, which key_rows copies again and never
  // opens itself.
  fs::path root, store, pristine;
  // Both ids are kept as text, because the tool arguments and the SQL bindings need them in that
  // form.
  std::string workspace, tree_root;
  json refs;  // kind -> {early, late, nowhere} reference objects
};

// Reads back what make_workspace wrote to bench.json. Call it only once the `ready` file exists,
// since the JSON may otherwise be absent or half written.
Workspace load(const fs::path& root) {
  Workspace w;
  w.root = root;
  std::ifstream in(root / "bench.json");
  const json info = json::parse(in);
  w.workspace = info["workspace"];
  w.tree_root = info["tree_root"];
  w.refs = info["refs"];
  w.store = root / "workspaces" / (w.workspace + ".sqlite");
  w.pristine = root / "pristine.sqlite";
  return w;
}

// Makes the workspace of n nodes, or loads the one an earlier run left. n has to be well above the
// tree's 1,111 claims: the references and the tree's evidence are drawn from the bulk nodes, so
// there must be spans, doc blocks and at least one static among them.
Workspace make_workspace(std::size_t n) {
  const fs::path root = fs::path(VELMORA_BENCH_DATA_DIR) / ("claims-" + std::to_string(n));
  // The marker is written last of all, so a directory without it comes from a run that broke off;
  // it is wiped and made anew rather than continued.
  if (fs::exists(root / "ready")) return load(root);
  fs::remove_all(root);
  for (const char* d : {"workspaces", "home", "library"}) fs::create_directories(root / d);
  const auto t0 = std::chrono::steady_clock::now();
  const auto ws = hc::WorkspaceId::mint();
  const fs::path file = root / "workspaces" / (ws.to_string() + ".sqlite");
  auto opened = hc::open_hypergraph_store(file);
  if (!opened) bench_failed(kBench, "open store: " + opened.error().message());
  // An optional, so the store can be closed by reset() before its file is copied.
  std::optional<hc::HypergraphStore> store(std::move(*opened));
  {
    // Made once and thrown away when a run breaks off: no syncing needed.
    auto conn = hc::internal::hold_connection(*store);
    (void)conn.get().exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY");
  }
  auto registry = hc::kind_registry_new();
  const auto who = hc::PrincipalId::mint();
  // Builds a node in memory only; flush() is what stores it. The id exists at once, which lets
  // edges point to a node that is not written yet.
  auto make_node = [&](const char* kind, json attrs) {
    return *hc::node_new({.workspace_id = ws,
                          .kind = *hc::SchemaKind::make(kind),
                          .schema_version = {0, 1},
                          .attrs = std::move(attrs),
                          .created_at = 1700000000,
                          .created_by = who},
                         *registry);
  };
  auto make_edge = [&](const char* kind, hc::NodeId from, hc::NodeId to, json attrs) {
    return *hc::edge_new({.workspace_id = ws,
                          .kind = *hc::SchemaKind::make(kind),
                          .schema_version = {0, 1},
                          .source = from,
                          .targets = {to},
                          .attrs = std::move(attrs),
                          .created_at = 1700000000,
                          .created_by = who},
                         *registry);
  };
  auto claim_attrs = [&](const std::string& text) {
    return json{{"text", text}, {"speaker", who.to_string()}, {"provenance", "manual"}, {"verified", false},
                {"lang", "en"}, {"source_doc", nullptr}};
  };
  // The attributes of every evidence edge made here. Both walks copy `role` and `manual` into
  // their answers.
  const json supports = {{"role", "supports"}, {"manual", true}};

  std::vector<hc::Node> nodes;
  std::vector<hc::Edge> edges;
  // Writes the pending nodes and edges together and empties both lists. An edge's source and
  // targets have to be in this batch or an earlier one, which holds because each edge is queued
  // after its source and both ends are written no later than it.
  auto flush = [&] {
    if (!store->append_records(nodes, edges)) bench_failed(kBench, "append failed");
    nodes.clear();
    edges.clear();
  };
  // The claims of the tree count towards n, so the bulk is what remains: 13,000 nodes are 11,889
  // in bulk and 1,111 in the tree.
  const std::size_t tree = 1 + kFanOut + kFanOut * kFanOut + kFanOut * kFanOut * kFanOut;
  const std::size_t bulk = n > tree ? n - tree : 0;
  std::size_t spans = 0, docs = 0, items = 0;
  // A sample of at most 4,096 spans for the tree to cite. Every seventh index is tried, so the
  // sample is spread over many papers instead of being one run of neighbours.
  std::vector<hc::NodeId> some_spans;
  std::optional<hc::NodeId> last_span;
  // Index of the last item of the static kind, which becomes the late code path. With 13,000 nodes
  // there are 2,378 items, 0 to 2377, and the last with c % 8 == 7 is 2375.
  std::size_t last_static = 0;
  for (std::size_t i = 0; i < bulk; ++i) {
    // Each group of ten holds six spans, one doc block, two code items and one claim, in that
    // order, so the kinds are interleaved through the file and the shares hold at every size.
    const std::size_t slot = i % 10;
    if (slot < 6) {
      nodes.push_back(make_node("velmora.evidence.pdf_span", span_attrs(spans++)));
      last_span = nodes.back().id;
      if (some_spans.size() < 4096 && i % 7 == 0) some_spans.push_back(*last_span);
    } else if (slot == 6) {
      nodes.push_back(make_node("velmora.code.doc_block", doc_attrs(docs++)));
    } else if (slot < 9) {
      const std::size_t c = items++;
      if (c % 8 == 7) last_static = c;
      nodes.push_back(make_node(
          kCodeKinds[c % 8], {{"canonical_path", code_path(c)}, {"signature_summary", "pub fn item(x: u32) -> u32"}}));
    } else {
      nodes.push_back(make_node("velmora.claim.assertion",
                                claim_attrs("Claim " + std::to_string(i) + ": the effect holds across the cohorts.")));
      // The claim cites the span made just before it in its group: node 9 cites span 5, node 19
      // cites span 11.
      if (last_span) edges.push_back(make_edge("velmora.claim.evidenced_by", nodes.back().id, *last_span, supports));
    }
    // Batches keep memory bounded at a million nodes. The check comes after the whole slot, so a
    // claim and its evidence edge are never split between two batches.
    if (nodes.size() >= 20000) flush();
  }
  flush();

  // The provenance tree: each claim evidenced by 11 spans and derived from
  // 10 claims of the level below, three levels deep.
  std::size_t next_claim = 0;
  // Makes one claim with its evidence, then its children, and returns its id for the parent's
  // edge. It recurses through the std::function because a lambda cannot name itself. Nothing is
  // flushed on the way: the 1,111 nodes and 13,331 edges (12,221 of evidence, 1,110 of derivation)
  // go out in one batch afterwards.
  std::function<hc::NodeId(int)> claim_tree = [&](int depth) {
    hc::Node c = make_node("velmora.claim.assertion",
                           claim_attrs("Tree claim " + std::to_string(next_claim++) + " on the measured effect."));
    // Taken before the move, since the edges below and the caller still need it.
    const hc::NodeId id = c.id;
    nodes.push_back(std::move(c));
    for (int e = 0; e < kEvidencePerClaim; ++e)
      edges.push_back(make_edge("velmora.claim.evidenced_by", id,
                                some_spans[(next_claim * kEvidencePerClaim + e) % some_spans.size()], supports));
    // The root is depth 0 and the leaves depth 3, which is why both walks are given a budget of 3:
    // it reaches exactly the whole tree.
    if (depth < 3)
      for (int k = 0; k < kFanOut; ++k) {
        const hc::NodeId child = claim_tree(depth + 1);
        edges.push_back(make_edge("velmora.claim.derived_from", id, child, json::object()));
      }
    return id;
  };
  const hc::NodeId tree_root = claim_tree(0);
  flush();

  // Turns a span's stored attributes into the reference a caller would send, with the heights in
  // thousandths: 88.625 becomes 88625.
  auto pdf = [](json a) {
    return json{{"kind", "pdf_span"},
                {"path", a["path"]},
                {"page", a["page"]},
                {"y0_milli", std::lround(a["y0"].get<double>() * 1000)},
                {"y1_milli", std::lround(a["y1"].get<double>() * 1000)}};
  };
  // Only the line numbers go into the reference; the columns stored beside them in `begin` and
  // `end` are left out.
  auto doc = [](json a) {
    return json{{"kind", "doc_path"},
                {"file", a["span"]["file"]},
                {"line_start", a["span"]["begin"][0]},
                {"line_end", a["span"]["end"][0]}};
  };
  auto code = [](const std::string& p) { return json{{"kind", "code_path"}, {"canonical_path", p}}; };
  json refs;
  refs["pdf_span"] = {
      {"early", pdf(span_attrs(0))}, {"late", pdf(span_attrs(spans - 1))}, {"nowhere", pdf(span_attrs(0))}};
  // The rest stays that of the first span, so the reference is well formed and fails only because
  // no paper has this path.
  refs["pdf_span"]["nowhere"]["path"] = "papers/none.pdf";
  refs["doc_path"] = {{"early", doc(doc_attrs(0))}, {"late", doc(doc_attrs(docs - 1))}, {"nowhere", doc(doc_attrs(0))}};
  refs["doc_path"]["nowhere"]["file"] = "src/none.rs";
  refs["code_path"] = {
      {"early", code(code_path(0))}, {"late", code(code_path(last_static))}, {"nowhere", code("crate::none::item")}};
  std::ofstream(root / "bench.json") << json{
      {"workspace", ws.to_string()},
      {"tree_root", tree_root.to_string()},
      {"refs", refs}}.dump(2);
  {
    // Back to a rollback journal, which SQLite removes after each commit, so that the one .sqlite
    // file is the whole database when it is copied below.
    auto conn = hc::internal::hold_connection(*store);
    (void)conn.get().exec("PRAGMA journal_mode=DELETE");
  }
  // Closed before the copy, so nothing of this process still holds the file open.
  store.reset();
  // Taken before any daemon or keying call has touched the store; this is the state key_rows has
  // to start from.
  fs::copy_file(file, root / "pristine.sqlite");
  std::ofstream(root / "ready") << "ok\n";
  std::printf("made a workspace of %zu nodes (%zu spans, %zu doc blocks, %zu code items) in %.1f s\n", n, spans, docs,
              items, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // A fresh workspace goes through the same reading as a reused one, so both runs work from the
  // same values.
  return load(root);
}

// ---- the daemon ----

long status_kib(pid_t pid, const char* field) {
  // The colon is part of what is looked for, so a field whose name merely begins alike does not
  // match. In a line such as "VmHWM:   20480 kB" strtol skips the blanks and stops before the
  // unit, giving 20480. A missing field or a process that is gone gives 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(want)) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  return 0;
}

class Session {
 public:
  // The environment variable is looked up while the daemon is being started, so it has to hold the
  // wanted build before a Session is constructed.
  Session(const Workspace& w, const std::string& name)
      : daemon_(kBench, "VELMORA_BENCH_CLAIMS_DAEMON", w.root, fs::path(VELMORA_BENCH_DATA_DIR) / (name + ".log")) {
    // The process has only just been forked, so this time covers its start-up as well as the
    // handshake.
    start_ms_ = elapsed_ms([&] { daemon_.initialize(); });
  }
  // One call's milliseconds; `expect_error` for a reference that names nothing.
  double call(const std::string& tool, const std::string& args, bool expect_error = false,
              std::string* reply_out = nullptr) {
    std::string reply;
    const double s = daemon_.call(next_++, tool, args, reply);
    // An expected error must also be the right one: unless the reply says "evidence not found",
    // the run ends, so some other refusal cannot pass for a fast lookup of a missing reference.
    const bool failed = BenchDaemon::is_error(reply);
    if (failed != expect_error || (failed && reply.find("evidence not found") == std::string::npos))
      bench_failed(kBench, tool + " answered unexpectedly: " + reply.substr(0, 400));
    if (reply_out) *reply_out = std::move(reply);
    return s * 1000;
  }
  double author(const json& evidence, bool expect_error) {
    // next_ is the id that call() is about to use, so no two claims of one session have the same
    // text.
    json args = {{"text", "Bench claim " + std::to_string(next_) + ": the effect holds."}};
    // The key is left out altogether for the baseline, rather than sent as an empty array.
    if (!evidence.empty()) args["evidence"] = evidence;
    return call("velmora_author_claim", args.dump(), expect_error);
  }
  // The peak resident memory above the start, in MiB, of what `work` does.
  double peak_above_mib(const std::function<void()>& work) {
    const std::string clear = "/proc/" + std::to_string(daemon_.pid()) + "/clear_refs";
    // On Linux, writing 5 to clear_refs sets the peak (VmHWM) back to the current resident size.
    // The temporary stream is closed, and so flushed, at the end of this condition, before VmRSS
    // is read.
    if (!(std::ofstream(clear) << "5\n")) bench_failed(kBench, "cannot reset the peak at " + clear);
    const long before = status_kib(daemon_.pid(), "VmRSS");
    work();
    // Both values are in KiB. A start of 40,960 and a peak of 61,440 give 20 MiB.
    return static_cast<double>(status_kib(daemon_.pid(), "VmHWM") - before) / 1024;
  }
  [[nodiscard]] double start_ms() const { return start_ms_; }
  // The peak resident memory since the start, in MiB.
  [[nodiscard]] double peak_mib() const { return static_cast<double>(status_kib(daemon_.pid(), "VmHWM")) / 1024; }

 private:
  BenchDaemon daemon_;
  // Request id 1 is taken by initialize(), so the calls start at 2.
  long next_ = 2;
  double start_ms_ = 0;
};

// ---- floors ----

// One SQL pass over every span of the workspace finding the first that
// matches the reference, with SQLite's JSON.
double sql_first_match_ms(const Workspace& w, const json& ref) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(w.store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  // Preparing and binding stay outside the timer. round() yields a real number, which SQLite
  // compares with the bound integer by value, so 88625.0 matches 88625.
  sqlite3_prepare_v2(db,
                     "SELECT id FROM nodes WHERE workspace_id = ?1 AND kind = 'velmora.evidence.pdf_span' "
                     "AND json_extract(attrs, '$.path') = ?2 AND json_extract(attrs, '$.page') = ?3 "
                     "AND round(json_extract(attrs, '$.y0') * 1000) = ?4 "
                     "AND round(json_extract(attrs, '$.y1') * 1000) = ?5 LIMIT 1",
                     -1, &st, nullptr);
  const std::string path = ref["path"];
  sqlite3_bind_text(st, 1, w.workspace.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, ref["page"].get<std::int64_t>());
  sqlite3_bind_int64(st, 4, ref["y0_milli"].get<std::int64_t>());
  sqlite3_bind_int64(st, 5, ref["y1_milli"].get<std::int64_t>());
  const double ms = elapsed_ms([&] {
    // The one step is the whole scan: with LIMIT 1 it returns at the first match, and for the late
    // span that comes after the others. A failed open or prepare also ends here, as no row comes
    // back then.
    if (sqlite3_step(st) != SQLITE_ROW) bench_failed(kBench, "the SQL pass found no span");
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ms;
}

// Every row of the keyed kinds read once, attributes parsed: what keying a
// store must at least do.
double keyed_rows_read_ms(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string sql =
      "SELECT rowid, attrs FROM nodes WHERE kind IN ('velmora.evidence.pdf_span', 'velmora.code.doc_block'";
  // The list is built from kCodeKinds, so the floor covers the same kinds as the generated items.
  for (const char* k : kCodeKinds) sql += std::string(", '") + k + "'";
  sql += ")";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  std::size_t n = 0;
  const double ms = elapsed_ms([&] {
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The text is fetched before its length is asked for, because sqlite3_column_bytes reports
      // the size of the form the column was last converted to.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      // Adding up the sizes makes use of each parsed value, and a total of zero shows below that
      // the query read nothing.
      n += json::parse(text, text + sqlite3_column_bytes(st, 1)).size();
    }
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (n == 0) bench_failed(kBench, "no keyed rows read");
  return ms;
}

// The plain walk: the same edges and nodes by statements prepared once,
// each row's attributes parsed, the same JSON text.
class PlainWalk {
 public:
  // The connection and its three statements last as long as the object, so preparing them is not
  // part of any timed walk.
  explicit PlainWalk(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_prepare_v2(db_, "SELECT id, kind, attrs FROM edges WHERE source = ?1", -1, &edges_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT target_id FROM edge_targets WHERE edge_id = ?1 ORDER BY target_index", -1,
                       &targets_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT id, kind, attrs FROM nodes WHERE id = ?1", -1, &node_, nullptr);
  }
  ~PlainWalk() {
    // The statements go first, since sqlite3_close refuses to close a connection that still has
    // some.
    for (auto* s : {edges_, targets_, node_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  // In one read transaction: SQLite then takes the file's lock once rather
  // than at each statement.
  std::string text(const std::string& claim) {
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    auto node = read_node(claim);
    if (!node) bench_failed(kBench, "plain walk: no claim");
    // The budget must equal the one in our_walk, or the two texts cannot match.
    json walked = walk(*node, 3);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return walked.dump();
  }

 private:
  struct Row {
    std::string id, kind;
    json attrs;
  };
  static std::string col(sqlite3_stmt* s, int i) {
    // Braces evaluate their items from left to right, so the text is fetched before its byte
    // count, as SQLite wants it.
    return {reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
            static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
  }
  static std::string text_of(const json& a, const char* k, const char* fallback) {
    // The fallback serves for a missing key as well as for a value that is not a string. It has to
    // match what the store's walk writes in that case, because the two texts are compared byte for
    // byte.
    return a.is_object() && a.contains(k) && a[k].is_string() ? a[k].get<std::string>() : fallback;
  }
  static bool bool_of(const json& a, const char* k) {
    return a.is_object() && a.contains(k) && a[k].is_boolean() && a[k].get<bool>();
  }
  std::optional<Row> read_node(const std::string& id) {
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them; `id` outlives the
    // step, and the next call binds anew before it steps.
    sqlite3_bind_text(node_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    std::optional<Row> row;
    if (sqlite3_step(node_) == SQLITE_ROW) row = Row{col(node_, 0), col(node_, 1), json::parse(col(node_, 2))};
    // Without the reset the statement would stay on this row and could not be bound to the next
    // id.
    sqlite3_reset(node_);
    return row;
  }
  // Writes a claim, its evidence and, while the budget lasts, the claims it derives from. Visited
  // nodes are not remembered: one reached twice is written twice, and the budget alone ends the
  // descent.
  json walk(const Row& claim, int budget) {
    struct EdgeRow {
      std::string id, kind;
      json attrs;
      std::vector<std::string> targets;
    };
    // All edges are read before any node is followed. The recursion uses the same three
    // statements, so going down from inside the edges_ loop would rebind a statement that is still
    // being stepped.
    std::vector<EdgeRow> edges;
    sqlite3_bind_text(edges_, 1, claim.id.data(), static_cast<int>(claim.id.size()), SQLITE_STATIC);
    while (sqlite3_step(edges_) == SQLITE_ROW) {
      EdgeRow e{col(edges_, 0), col(edges_, 1), json::parse(col(edges_, 2)), {}};
      sqlite3_bind_text(targets_, 1, e.id.data(), static_cast<int>(e.id.size()), SQLITE_STATIC);
      while (sqlite3_step(targets_) == SQLITE_ROW) e.targets.push_back(col(targets_, 0));
      sqlite3_reset(targets_);
      edges.push_back(std::move(e));
    }
    sqlite3_reset(edges_);
    json evidence = json::array(), derived = json::array();
    for (const auto& e : edges) {
      if (e.kind != "velmora.claim.evidenced_by") continue;
      for (const auto& t : e.targets)
        if (auto n = read_node(t))
          evidence.push_back(
              {{"edge_id", e.id},
               {"span", {{"node_id", n->id}, {"kind", n->kind}, {"text", text_of(n->attrs, "text", "")}}},
               {"role", text_of(e.attrs, "role", "supports")},
               {"manual", bool_of(e.attrs, "manual")}});
    }
    // A claim at budget 0 still lists its evidence but leaves `derived_from` empty.
    if (budget > 0)
      for (const auto& e : edges) {
        if (e.kind != "velmora.claim.derived_from") continue;
        for (const auto& t : e.targets)
          if (auto n = read_node(t)) derived.push_back(walk(*n, budget - 1));
      }
    return {{"claim",
             {{"node_id", claim.id},
              {"kind", claim.kind},
              {"text", text_of(claim.attrs, "text", "")},
              {"provenance", text_of(claim.attrs, "provenance", "manual")},
              {"verified", bool_of(claim.attrs, "verified")}}},
            {"evidence", std::move(evidence)},
            {"derived_from", std::move(derived)}};
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *edges_ = nullptr, *targets_ = nullptr, *node_ = nullptr;
};

// The walk through the store in this process, as the daemon's call makes it.
std::string our_walk(const hc::HypergraphStore& store, const std::string& claim) {
  // Declared outside the block so that the reader is gone before the JSON is made; only the
  // finished chain is needed for that.
  std::optional<velmora::claims::ProvenanceChain> chain;
  {
    hc::StoreReader reader(store);
    auto node = reader.get_node(*hc::NodeId::parse(claim));
    // The outer test is a read that failed, the inner one a claim that is not there.
    if (!node || !*node) bench_failed(kBench, "our walk: no claim");
    auto walked = velmora::claims::walk_provenance(reader, **node, 3);
    if (!walked) bench_failed(kBench, "our walk: " + walked.error().message());
    chain = std::move(*walked);
  }
  return velmora::claims::to_json(std::move(*chain)).dump();
}

// ---- the rows ----

std::string size_name(std::size_t n) {
  // Whole units, rounded down: 13000 is "13k" and 1000000 is "1M". The name also goes into the
  // daemon's log file name.
  return n >= 1000000 ? std::to_string(n / 1000000) + "M" : std::to_string(n / 1000) + "k";
}

// Works on a copy of the pristine store, because keying changes the file it is given and the first
// keying can be timed only once per copy.
void key_rows(const Workspace& w, const std::string& size) {
  const fs::path copy = w.root / "keying.sqlite";
  // copy_file throws when its target exists, as it would after a run that broke off here.
  fs::remove(copy);
  fs::copy_file(w.pristine, copy);
  const auto before = fs::file_size(copy);
  auto opened = hc::open_hypergraph_store(copy);
  if (!opened) bench_failed(kBench, "open copy: " + opened.error().message());
  std::optional<hc::HypergraphStore> store(std::move(*opened));
  const double make_ms = elapsed_ms([&] {
    if (!velmora::claims::update_evidence_keys(*store)) bench_failed(kBench, "keying failed");
  });
  // The second call on the same store finds the keys already made, so it shows what checking costs
  // when there is nothing to do.
  const double again_ms = elapsed_ms([&] { (void)velmora::claims::update_evidence_keys(*store); });
  // Closed before the file is measured and read, so that both see it in its final form.
  store.reset();
  const double grew_mib = static_cast<double>(fs::file_size(copy) - before) / (1 << 20);
  const double floor_ms = keyed_rows_read_ms(copy);
  fs::remove(copy);
  std::printf("%-5s keys made %.0f ms (the keyed rows read once: %.0f ms), again %.2f ms, file +%.1f MiB\n",
              size.c_str(), make_ms, floor_ms, again_ms, grew_mib);
  print_bench_line("claims", "evidence keys made for a store without them, " + size + " (ms)", make_ms, floor_ms,
                   "the keyed kinds' rows read and parsed once", false);
  // With no peer the value is NAN, which print_bench_line writes as null.
  print_bench_line("claims", "evidence keys brought up to date, nothing new, " + size + " (ms)", again_ms, NAN, "-",
                   false);
  print_bench_line("claims", "evidence keys' growth of the store file, " + size + " (MiB)", grew_mib, NAN, "-", false);
}

// Another build of the daemon measured in the same rounds, for comparison
// (VELMORA_BENCH_CLAIMS_COMPARE, named by VELMORA_BENCH_CLAIMS_COMPARE_NAME).
struct Compare {
  std::string daemon, name;
};

std::optional<Compare> compare_build() {
  const char* daemon = std::getenv("VELMORA_BENCH_CLAIMS_COMPARE");
  // An empty variable counts as unset, so a script may pass it through without turning the
  // comparison on.
  if (!daemon || !*daemon) return std::nullopt;
  const char* name = std::getenv("VELMORA_BENCH_CLAIMS_COMPARE_NAME");
  return Compare{daemon, name && *name ? name : "the other build"};
}

struct Variant {
  std::string name;
  json evidence;
  bool error;
};

// Twelve cases: for each position the three kinds alone and then one of each together. The name is
// the key in Timings and the text in the rows, and peaks() looks for "early" in it, so the
// position word has to stay.
std::vector<Variant> variants_of(const Workspace& w) {
  std::vector<Variant> variants;
  for (const char* where : {"early", "late", "nowhere"}) {
    for (const char* kind : {"pdf_span", "code_path", "doc_path"})
      variants.push_back(
          {std::string(kind) + " " + where, json::array({w.refs[kind][where]}), std::string(where) == "nowhere"});
    variants.push_back({std::string("one of each kind ") + where,
                        json::array({w.refs["pdf_span"][where], w.refs["code_path"][where], w.refs["doc_path"][where]}),
                        std::string(where) == "nowhere"});
  }
  return variants;
}

// Each session's timings: the call without evidence, then each variant.
struct Timings {
  // One value per round, and one Timings per session, at the same index as the session itself.
  std::vector<double> none;
  std::map<std::string, std::vector<double>> with;
  double none_peak = 0;
  // Has no entry for the early variants, which peaks() leaves out, so ask contains() before
  // reading it: operator[] would add a zero.
  std::map<std::string, double> peak;
  std::vector<double> provenance;
};

// Measures three calls of each sort under one reset of the peak. Run it after the timed rounds,
// since the reset wipes out the session's peak so far.
void peaks(Session& s, const std::vector<Variant>& variants, Timings& t) {
  t.none_peak = s.peak_above_mib([&] {
    for (int i = 0; i < 3; ++i) s.author(json::array(), false);
  });
  for (const auto& v : variants) {
    if (v.name.find("early") != std::string::npos) continue;
    t.peak[v.name] = s.peak_above_mib([&] {
      for (int i = 0; i < 3; ++i) s.author(v.evidence, v.error);
    });
  }
}

// The @bench lines of a human line that is still being printed, printed
// once it ends (bench/run.sh reads them only at the start of a line).
class LaterLines {
 public:
  // Only stores the line. The values are fixed here, so later changes to the timings do not reach
  // it.
  void add(std::string metric, double ours, double peer, std::string peer_name, double goal = NAN) {
    lines_.push_back({std::move(metric), ours, peer, std::move(peer_name), goal});
  }
  // Ends the human line first, then prints what was collected and empties the list, so one object
  // serves row after row.
  void end_line() {
    std::printf("\n");
    for (const auto& l : lines_) print_bench_line("claims", l.metric, l.ours, l.peer, l.peer_name, false, l.goal);
    lines_.clear();
  }

 private:
  struct Line {
    std::string metric;
    double ours, peer;
    std::string peer_name;
    double goal;
  };
  std::vector<Line> lines_;
};

void author_rows(const Workspace& w, const std::string& size, std::size_t rounds) {
  const auto other_build = compare_build();
  // Held by pointer because a Session contains a BenchDaemon, which can be neither copied nor
  // moved. Index 0 is the build measured, index 1 the one compared with, if there is one.
  std::vector<std::unique_ptr<Session>> sessions;
  sessions.push_back(std::make_unique<Session>(w, "claims-" + size));
  if (other_build) {
    ::setenv("VELMORA_BENCH_CLAIMS_DAEMON", other_build->daemon.c_str(), 1);
    // Opens the same workspace as the first session, so both daemons answer from the same store.
    sessions.push_back(std::make_unique<Session>(w, "claims-" + size + "-compare"));
    ::unsetenv("VELMORA_BENCH_CLAIMS_DAEMON");
  }
  std::printf("%-5s daemon start to initialize %.0f ms\n", size.c_str(), sessions[0]->start_ms());
  const auto variants = variants_of(w);
  // Warm: the first call of each kind pays nothing the later ones do not.
  for (auto& s : sessions) {
    s->author(json::array(), false);
    for (const auto& v : variants) s->author(v.evidence, v.error);
  }
  std::vector<Timings> t(sessions.size());
  // Within a round each call goes to every session before the next call, so that a spell of load
  // on the machine falls on both builds alike.
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < sessions.size(); ++i) t[i].none.push_back(sessions[i]->author(json::array(), false));
    for (const auto& v : variants)
      for (std::size_t i = 0; i < sessions.size(); ++i)
        t[i].with[v.name].push_back(sessions[i]->author(v.evidence, v.error));
  }
  // Before peaks() resets it: the most either daemon held through the rounds.
  std::vector<double> session_peak;
  for (auto& s : sessions) session_peak.push_back(s->peak_mib());
  for (std::size_t i = 0; i < sessions.size(); ++i) peaks(*sessions[i], variants, t[i]);
  LaterLines later;
  std::printf("%-5s daemon's peak resident memory through the rounds: %.0f MiB", size.c_str(), session_peak[0]);
  later.add("daemon's peak resident memory through the author rounds, " + size + " (MiB)", session_peak[0], NAN, "-");
  if (other_build) {
    std::printf("; %s: %.0f MiB", other_build->name.c_str(), session_peak[1]);
    later.add("daemon's peak resident memory through the author rounds, " + size + ", against " + other_build->name +
                  " (MiB)",
              session_peak[0], session_peak[1], other_build->name);
  }
  later.end_line();

  // The baseline for the rows below. If it is 5 ms, a call with evidence is held against 25 ms,
  // and one of 20 ms gives a ratio of 0.8, within the goal of 1.0.
  const double bare = median(t[0].none);
  std::printf("%-5s author, no evidence: p50 %.1f ms; peak above the start %.1f MiB\n", size.c_str(), bare,
              t[0].none_peak);
  print_bench_line("claims", "author_claim without evidence, " + size + " (ms)", bare, NAN, "-", false);
  if (other_build) {
    std::printf("%-5s   %s: p50 %.1f ms, peak %.1f MiB\n", size.c_str(), other_build->name.c_str(), median(t[1].none),
                t[1].none_peak);
    print_bench_line("claims", "author_claim without evidence, " + size + ", against " + other_build->name + " (ms)",
                     bare, median(t[1].none), other_build->name, false);
  }
  for (const auto& v : variants) {
    const double p50 = median(t[0].with[v.name]);
    std::printf("%-5s author, %-24s p50 %8.1f ms", size.c_str(), v.name.c_str(), p50);
    later.add("author_claim, " + v.name + ", " + size + " (ms)", p50, bare + 20, "the call without evidence + 20 ms",
              1.0);
    // False for the early variants, for which no peak was taken.
    if (t[0].peak.contains(v.name)) {
      std::printf("  peak %6.1f MiB", t[0].peak[v.name]);
      later.add("author_claim peak memory above its start, " + v.name + ", " + size + " (MiB)", t[0].peak[v.name],
                t[0].none_peak + 20, "the calls without evidence + 20 MiB", 1.0);
    }
    if (other_build) {
      const double theirs = median(t[1].with[v.name]);
      std::printf("   %s: p50 %8.1f ms", other_build->name.c_str(), theirs);
      later.add("author_claim, " + v.name + ", " + size + ", against " + other_build->name + " (ms)", p50, theirs,
                other_build->name);
      if (t[1].peak.contains(v.name)) {
        std::printf("  peak %6.1f MiB", t[1].peak[v.name]);
        later.add("author_claim peak memory above its start, " + v.name + ", " + size + ", against " +
                      other_build->name + " (MiB)",
                  t[0].peak[v.name], t[1].peak[v.name], other_build->name);
      }
    }
    later.end_line();
  }

  // The middle of three passes, so that a single slow one, such as the first with a cold cache,
  // does not decide the figure.
  const double sql =
      median({sql_first_match_ms(w, w.refs["pdf_span"]["late"]), sql_first_match_ms(w, w.refs["pdf_span"]["late"]),
              sql_first_match_ms(w, w.refs["pdf_span"]["late"])});
  std::printf("%-5s one SQL pass to the late span: %.1f ms\n", size.c_str(), sql);
  print_bench_line("claims", "context: one SQL pass over every span to the late one, " + size + " (ms)", sql, NAN, "-",
                   false);

  // The lookups alone, in this process, without the call's write.
  {
    auto opened = hc::open_hypergraph_store(w.store);
    if (!opened) bench_failed(kBench, "open store: " + opened.error().message());
    const auto ws = hc::WorkspaceId::parse(w.workspace);
    if (!ws) bench_failed(kBench, "workspace id");
    for (const char* where : {"early", "late", "nowhere"}) {
      std::vector<velmora::claims::EvidenceRef> refs;
      for (const char* kind : {"pdf_span", "code_path", "doc_path"}) {
        // Parsed ahead of the timer, so the figure holds the lookups alone.
        auto ref = velmora::claims::evidence_ref_from_json(w.refs[kind][where]);
        if (!ref) bench_failed(kBench, "reference: " + ref.error());
        refs.push_back(std::move(*ref));
      }
      std::vector<double> ms;
      for (int i = 0; i < 51; ++i)
        ms.push_back(elapsed_ms([&] {
          for (const auto& ref : refs) {
            // The answer is checked inside the timed loop, so a lookup that goes wrong ends the
            // run instead of giving a misleading time. Each measurement covers all three
            // references together.
            const bool found = velmora::claims::resolve_evidence(ref, *opened, *ws).has_value();
            if (found != (std::string(where) != "nowhere")) bench_failed(kBench, "lookup answered unexpectedly");
          }
        }));
      std::printf("%-5s the three lookups alone, %-7s p50 %.3f ms\n", size.c_str(), where, median(ms));
      print_bench_line("claims",
                       "one reference of each kind looked up in process, " + std::string(where) + ", " + size + " (ms)",
                       median(ms), NAN, "-", false);
    }
  }

  // Provenance, over MCP and in this process, against the plain walk.
  const std::string args = json{{"claim_id", w.tree_root}}.dump();
  // One untimed call per session first, so that the rounds do not include what the first one pays.
  for (auto& s : sessions) s->call("velmora_get_provenance", args);
  auto opened = hc::open_hypergraph_store(w.store);
  if (!opened) bench_failed(kBench, "open store: " + opened.error().message());
  PlainWalk plain(w.store);
  const std::string plain_text = plain.text(w.tree_root);
  const std::string our_text = our_walk(*opened, w.tree_root);
  // The times are comparable only if both walks do the same work, so the run stops unless their
  // JSON is identical. These first two walks also serve as an untimed run for each.
  if (our_text != plain_text) bench_failed(kBench, "the walks differ");
  // Each claim and each piece of evidence opens two objects, itself and its inner `claim` or
  // `span`, so half the braces is the number of nodes: 26,664 braces are 13,332 nodes. This relies
  // on the generated texts holding no brace of their own.
  const std::size_t answer_nodes = static_cast<std::size_t>(std::count(plain_text.begin(), plain_text.end(), '{')) / 2;
  std::vector<double> in_process, floor;
  // At least 15 rounds even when fewer are asked for; the daemon, the walk in process and the
  // plain walk take turns in each.
  for (std::size_t r = 0; r < std::max<std::size_t>(rounds, 15); ++r) {
    for (std::size_t i = 0; i < sessions.size(); ++i)
      t[i].provenance.push_back(sessions[i]->call("velmora_get_provenance", args));
    in_process.push_back(elapsed_ms([&] { (void)our_walk(*opened, w.tree_root); }));
    floor.push_back(elapsed_ms([&] { (void)plain.text(w.tree_root); }));
  }
  // The floor for both the in-process and the MCP rows. With a goal of 1.1, a floor of 50 ms
  // allows 55 ms.
  const double f = median(floor);
  std::printf(
      "%-5s provenance (%zu-node answer, %zu bytes): MCP p50 %.0f p99 %.0f ms, in process %.0f ms, "
      "plain walk %.0f ms\n",
      size.c_str(), answer_nodes, plain_text.size(), median(t[0].provenance), p99(t[0].provenance), median(in_process),
      f);
  print_bench_line("claims", "provenance walk in process, " + size + " (ms)", median(in_process), f,
                   "plain walk, statements prepared once, one read transaction", false, 1.1);
  print_bench_line("claims", "velmora_get_provenance over MCP, p50, " + size + " (ms)", median(t[0].provenance), f,
                   "plain walk, statements prepared once, one read transaction", false, 1.1);
  print_bench_line("claims", "velmora_get_provenance over MCP, p99, " + size + " (ms)", p99(t[0].provenance), f,
                   "plain walk, statements prepared once, one read transaction", false);
  if (other_build) {
    std::printf("%-5s   %s: MCP p50 %.0f p99 %.0f ms\n", size.c_str(), other_build->name.c_str(),
                median(t[1].provenance), p99(t[1].provenance));
    print_bench_line("claims",
                     "velmora_get_provenance over MCP, p50, " + size + ", against " + other_build->name + " (ms)",
                     median(t[0].provenance), median(t[1].provenance), other_build->name, false);
  }
}

}  // namespace

int main() {
  // Line buffering even into a pipe, so the finished rows of a small size can be read while a
  // larger one still runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t rounds = env_size("BENCH_CLAIMS_ROUNDS", 7);
  for (const std::size_t n : sizes()) {
    const Workspace w = make_workspace(n);
    const std::string size = size_name(n);
    // Independent of the daemons: it uses the pristine copy, so claims added to the store by
    // earlier runs do not affect it.
    key_rows(w, size);
    // Being set is enough here; even an empty value leaves the author and provenance rows out.
    if (!std::getenv("BENCH_CLAIMS_KEYS_ONLY")) author_rows(w, size, rounds);
  }
  return 0;
}
