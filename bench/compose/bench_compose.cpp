// The Lean layer (scan_lean_projects, as velmora_compose runs it) over one
// Lean project of 1,000, 10,000 and 100,000 declarations, against its floor:
// the same rows read with SQL from the same store file (the declarations
// whose name matches, up to the limit, then each one's four optional
// properties through the triple index).
//
// The stores are made once into <build>/bench-data/lean-<n> by a generator
// that writes Redland's sqlite layout (the tables and indexes Redland's own
// API creates; adding statements through Redland itself takes minutes per
// ten thousand, as it looks literals up without an index). It then checks
// one declaration through Redland before the store is used.
//
// Per size and query (none matching, the worst case; one rare name; a
// common one) the layer's calls alternate with the floor's, 15 each, and the
// rows compare medians. "first read" is a call whose store changed since the
// last (the names are read through Redland again); "kept" a call over an
// unchanged store (its first call reads the names, the medians hide it).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../bench_line.hpp"
#include "../bench_stats.hpp"
#include "velmora_compose/lean_layer.hpp"
#include "velmora_ontology/lean_store.hpp"

namespace {

using velmora::bench::elapsed_ms;
using velmora::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_compose: %s\n", what.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) fail(std::string(sql) + ": " + (err ? err : "?"));
}

const std::string kNs(velmora::ontology::kTessaranNamespaceIri);
const std::string kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
const char* const kKinds[] = {"Theorem", "Definition", "Instance", "Structure", "Axiom"};
const char* const kAreas[] = {"Algebra.Group", "Topology.Basic", "Analysis.Normed", "Order.Lattice",
                              "NumberTheory.Padics", "CategoryTheory.Limits", "Data.Finset", "LinearAlgebra.Matrix"};
const char* const kStems[] = {"mul_comm", "add_assoc", "le_trans", "continuous_of", "exists_of", "card_le",
                              "map_id", "inv_inv", "sup_le", "norm_sub"};

std::string decl_name(std::size_t i) {
  return std::string("Mathlib.") + kAreas[i % 8] + "." + kStems[(i / 8) % 10] + "_" + std::to_string(i);
}

// Writes a store of `n` declarations in Redland's sqlite layout: uris,
// blanks, literals (each text once) and triples, with Redland's two indexes.
void generate(const fs::path& db_path, std::size_t n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) fail("open " + db_path.string());
  exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  exec(db,
       "CREATE TABLE uris (id INTEGER PRIMARY KEY, uri TEXT);"
       "CREATE TABLE blanks (id INTEGER PRIMARY KEY, blank TEXT);"
       "CREATE TABLE literals (id INTEGER PRIMARY KEY, text TEXT, language TEXT, datatype INTEGER);"
       "CREATE TABLE triples (subjectUri INTEGER, subjectBlank INTEGER, predicateUri INTEGER, objectUri INTEGER, "
       "objectBlank INTEGER, objectLiteral INTEGER, contextUri INTEGER);"
       "BEGIN;");
  sqlite3_stmt *uri = nullptr, *lit = nullptr, *tri = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO uris (id, uri) VALUES (?1, ?2)", -1, &uri, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO literals (id, text) VALUES (?1, ?2)", -1, &lit, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO triples (subjectUri, predicateUri, objectUri, objectLiteral) VALUES (?1, ?2, ?3, ?4)",
                     -1, &tri, nullptr);
  std::unordered_map<std::string, sqlite3_int64> uris, literals;
  auto id_of = [&](std::unordered_map<std::string, sqlite3_int64>& table, sqlite3_stmt* insert, const std::string& text) {
    auto [it, fresh] = table.emplace(text, static_cast<sqlite3_int64>(table.size() + 1));
    if (fresh) {
      sqlite3_bind_int64(insert, 1, it->second);
      sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) fail("insert");
      sqlite3_reset(insert);
    }
    return it->second;
  };
  auto add = [&](sqlite3_int64 s, sqlite3_int64 p, sqlite3_int64 o_uri, sqlite3_int64 o_lit) {
    sqlite3_bind_int64(tri, 1, s);
    sqlite3_bind_int64(tri, 2, p);
    if (o_uri) sqlite3_bind_int64(tri, 3, o_uri); else sqlite3_bind_null(tri, 3);
    if (o_lit) sqlite3_bind_int64(tri, 4, o_lit); else sqlite3_bind_null(tri, 4);
    if (sqlite3_step(tri) != SQLITE_DONE) fail("insert triple");
    sqlite3_reset(tri);
  };
  std::mt19937 rng(78);
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = id_of(uris, uri, "https://tessaran.dev/decl/" + std::to_string(i));
    add(s, id_of(uris, uri, kNs + "declName"), 0, id_of(literals, lit, decl_name(i)));
    add(s, id_of(uris, uri, kRdfType), id_of(uris, uri, kNs + kKinds[rng() % 5]), 0);
    std::string sig = "∀ {α : Type u_1} [inst : " + std::string(kAreas[i % 8]) + " α] (a b : α), ";
    for (std::size_t k = rng() % 6; k > 0; --k) sig += "f (g a) * h b = h (g b) * f a → ";
    sig += "a * b = b * a";
    add(s, id_of(uris, uri, kNs + "typeSignature"), 0, id_of(literals, lit, sig));
    add(s, id_of(uris, uri, kNs + "sourceLoc"), 0,
        id_of(literals, lit, "Mathlib/" + std::string(kAreas[i % 8]) + ".lean:" + std::to_string(10 + i % 3000)));
    add(s, id_of(uris, uri, kNs + "hasSorry"), 0, id_of(literals, lit, rng() % 50 == 0 ? "true" : "false"));
  }
  sqlite3_finalize(uri);
  sqlite3_finalize(lit);
  sqlite3_finalize(tri);
  exec(db, "COMMIT; CREATE INDEX spindex ON triples (subjectUri, subjectBlank, predicateUri);"
           "CREATE INDEX uriindex ON uris (uri);");
  sqlite3_close(db);
}

// <bench-data>/lean-<n>/<project>/store.oxi, made once.
fs::path lean_root(std::size_t n) {
  const fs::path root = fs::path(VELMORA_BENCH_DATA_DIR) / ("lean-" + std::to_string(n));
  const fs::path done = root / "complete";
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  const fs::path store = root / "mathlib" / "store.oxi";
  fs::create_directories(store);
  const auto t0 = Clock::now();
  generate(store / std::string(velmora::ontology::kLeanStoreDbName), n);
  // Redland must read what was written.
  auto opened = velmora::ontology::lean_store_open_read(store);
  if (!opened) fail("Redland refuses the generated store: " + opened.error().message());
  velmora::ontology::RdfTerm d{velmora::ontology::RdfTerm::Type::Iri, "https://tessaran.dev/decl/0", "", ""};
  auto names = velmora::ontology::lean_store_objects(*opened, d, kNs + "declName");
  if (!names || names->size() != 1 || names->front().value != decl_name(0)) fail("Redland reads another store");
  std::ofstream(done) << "ok\n";
  std::printf("generated %zu declarations in %.1f s\n", n,
              std::chrono::duration<double>(Clock::now() - t0).count());
  return root;
}

// The floor: the rows the layer gives, read with SQL from the store file.
class SqlPeer {
 public:
  explicit SqlPeer(const fs::path& db_path) {
    if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("peer open");
    prepare(&pred_, "SELECT id FROM uris WHERE uri = ?1");
    prepare(&names_,
            "SELECT t.subjectUri, u.uri, l.text FROM triples t JOIN literals l ON l.id = t.objectLiteral "
            "JOIN uris u ON u.id = t.subjectUri WHERE t.predicateUri = ?1 AND instr(l.text, ?2) > 0 LIMIT ?3");
    prepare(&objects_,
            "SELECT ou.uri, l.text FROM triples t LEFT JOIN uris ou ON ou.id = t.objectUri "
            "LEFT JOIN literals l ON l.id = t.objectLiteral WHERE t.subjectUri = ?1 AND t.subjectBlank IS NULL "
            "AND t.predicateUri = ?2");
  }
  ~SqlPeer() {
    for (auto* s : {pred_, names_, objects_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  // The hits' names and kinds, as the layer would give them.
  std::vector<std::string> query(const std::string& q, std::size_t k) {
    const auto name_p = predicate(kNs + "declName");
    const sqlite3_int64 props[] = {predicate(kRdfType), predicate(kNs + "typeSignature"), predicate(kNs + "sourceLoc"),
                                   predicate(kNs + "hasSorry")};
    std::vector<std::pair<sqlite3_int64, std::string>> decls;
    sqlite3_bind_int64(names_, 1, name_p);
    sqlite3_bind_text(names_, 2, q.data(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(names_, 3, static_cast<sqlite3_int64>(k));
    while (sqlite3_step(names_) == SQLITE_ROW)
      decls.emplace_back(sqlite3_column_int64(names_, 0), reinterpret_cast<const char*>(sqlite3_column_text(names_, 2)));
    sqlite3_reset(names_);
    std::vector<std::string> out;
    for (const auto& [subject, name] : decls) {
      std::string row = name;
      for (auto p : props) {
        sqlite3_bind_int64(objects_, 1, subject);
        sqlite3_bind_int64(objects_, 2, p);
        while (sqlite3_step(objects_) == SQLITE_ROW) {
          const unsigned char* v = sqlite3_column_text(objects_, 0);
          if (!v) v = sqlite3_column_text(objects_, 1);
          row += "|";
          if (v) row += reinterpret_cast<const char*>(v);
        }
        sqlite3_reset(objects_);
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  void prepare(sqlite3_stmt** s, const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, s, nullptr) != SQLITE_OK) fail(std::string("prepare: ") + sqlite3_errmsg(db_));
  }
  sqlite3_int64 predicate(const std::string& iri) {
    sqlite3_bind_text(pred_, 1, iri.data(), static_cast<int>(iri.size()), SQLITE_TRANSIENT);
    sqlite3_int64 id = sqlite3_step(pred_) == SQLITE_ROW ? sqlite3_column_int64(pred_, 0) : -1;
    sqlite3_reset(pred_);
    return id;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *pred_ = nullptr, *names_ = nullptr, *objects_ = nullptr;
};

// A change of the store file's change time, so the next call reads the
// names again (what a rewrite by the exporter does).
// (A chmod to the same mode still moves it.)
void touch(const fs::path& db) {
  if (::chmod(db.c_str(), 0644) != 0) fail("chmod " + db.string());
}

}  // namespace

int main() {
  constexpr int kReps = 15;
  constexpr std::size_t kTopK = 5;
  for (const std::size_t n : {1000u, 10000u, 100000u}) {
    const fs::path root = lean_root(n);
    const fs::path db = root / "mathlib" / "store.oxi" / std::string(velmora::ontology::kLeanStoreDbName);
    SqlPeer peer(db);
    struct Query {
      const char* label;
      std::string text;
    };
    const Query queries[] = {{"matching none", "no_such_declaration"},
                             {"one rare name", "_" + std::to_string(n - 7)},
                             {"a common stem", "mul_comm"}};
    const std::string size = std::to_string(n / 1000) + "k decls";
    {
      // Names kept, but every call asks for other declarations, whose
      // statements are looked up through Redland.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      (void)velmora::compose::scan_lean_projects(root, "no_such_declaration", kTopK);
      std::vector<double> ours, floor;
      for (int r = 0; r < kReps; ++r) {
        const std::string text = std::string(kStems[r % 10]) + "_" + std::to_string(r + 1);
        std::size_t our_hits = 0;
        ours.push_back(elapsed_ms([&] { our_hits = velmora::compose::scan_lean_projects(root, text, kTopK)->size(); }));
        const std::string other = std::string(kStems[r % 10]) + "_" + std::to_string(r + 2);
        floor.push_back(elapsed_ms([&] { (void)peer.query(other, kTopK); }));
        if (our_hits != peer.query(text, kTopK).size()) fail("hit counts differ for a new query");
      }
      std::printf("%-10s %-14s kept names, new declarations %.2f ms  floor %.2f ms\n", size.c_str(), "new queries",
                  median(ours), median(floor));
      velmora::bench::print_bench_line("compose", "lean layer " + size + ", a new matching query each call (ms)",
                                       median(ours), median(floor), "SQL over the same store", false, 1.5);
    }
    for (const auto& q : queries) {
      // A store changed less than a second ago is read afresh each call.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      std::vector<double> kept, floor;
      std::size_t our_hits = 0, peer_hits = 0;
      for (int r = 0; r < kReps; ++r) {
        kept.push_back(elapsed_ms([&] {
          auto hits = velmora::compose::scan_lean_projects(root, q.text, kTopK);
          if (!hits) fail("scan: " + hits.error().message());
          our_hits = hits->size();
        }));
        floor.push_back(elapsed_ms([&] { peer_hits = peer.query(q.text, kTopK).size(); }));
      }
      if (our_hits != peer_hits) fail(std::string("hit counts differ for ") + q.label);
      // A first call opens the store: the floor for it opens it too.
      // Each first read is timed beside both floors, the machine's load
      // then weighing on all three alike.
      std::vector<double> first, first_floor, opened_floor;
      for (int r = 0; r < 9; ++r) {
        touch(db);
        first.push_back(elapsed_ms([&] { (void)velmora::compose::scan_lean_projects(root, q.text, kTopK); }));
        first_floor.push_back(elapsed_ms([&] { (void)peer.query(q.text, kTopK); }));
        opened_floor.push_back(elapsed_ms([&] { (void)SqlPeer(db).query(q.text, kTopK); }));
      }
      const double f = median(floor);
      std::printf("%-10s %-14s hits %zu  kept %.2f ms (floor %.2f)  first read %.1f ms (floor %.2f, %.2f opening the "
                  "store)\n",
                  size.c_str(), q.label, our_hits, median(kept), f, median(first), median(first_floor),
                  median(opened_floor));
      velmora::bench::print_bench_line("compose", "lean layer " + size + ", " + q.label + ", kept (ms)", median(kept), f,
                                       "SQL over the same store", false, 1.5);
      velmora::bench::print_bench_line("compose", "lean layer " + size + ", " + q.label + ", first read (ms)",
                                       median(first), median(first_floor), "SQL over the same store", false, 1.5);
      velmora::bench::print_bench_line("compose",
                                       "lean layer " + size + ", " + q.label + ", first read against SQL opening the "
                                       "store (ms)",
                                       median(first), median(opened_floor), "SQL opening the same store", false, 1.5);
      if (n == 100000)
        velmora::bench::print_bench_line("compose", "lean layer 100k decls, " + std::string(q.label) +
                                                        ", first read against 200 ms (ms)",
                                         median(first), 200, "the 200 ms goal", false, 1.0);
    }
  }
  return 0;
}
