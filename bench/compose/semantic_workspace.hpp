/*
 * Builds deterministic test data on disk, once per root directory, and hands back the paths to it.
 * The entry point derives the paths, returns early when a finished index is there, and otherwise
 * clears the root and writes the texts and then the vectors. Both writers walk the same node
 * numbers and derive ids from them alone, which is what lets a full-text hit and a vector hit name
 * the same node. Any failure ends the process before the finishing mark is written, so the next
 * run starts over.
 */
#pragma once
// A generated per-workspace retrieval index for the semantic-layer bench, as
// the outside writer lays it out under <home>/.velmora/workspaces:
//   <id>.fts5         FTS5 table docs(node_id UNINDEXED, kind UNINDEXED, text)
//   <id>.sqlite       empty (it must only exist)
//   <id>.tvim         one random unit vector per node
//   <id>.idmap.json   vector id -> node id, in the writer's form
// and a project directory whose .velmora/workspace.json names <id>.
//
// Texts are 8 to 20 words of a made-up vocabulary drawn log-uniformly (a few
// words in most texts, most words in a few); every tenth text holds
// "evidence" and every 50,000th the rare word "quillwort".
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "velmora_common/atomic_file.hpp"
#include "velmora_retrieval/dense_index.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace velmora::bench::semantic {

namespace fs = std::filesystem;

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "bench_compose_semantic: %s\n", what.c_str());
  std::exit(1);
}

// Names the index files and the project's workspace.json alike. An index already marked complete
// is not rebuilt when this changes, so its files would no longer be found.
inline constexpr const char* kWorkspaceId = "01JBENCHSEMANTICWORKSPACE0";

// SplitMix64: the state advances by a constant with unsigned wraparound and is then mixed, so a
// fixed seed repeats the same data on every run.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Dropping 11 bits leaves 53, and the divisor is 2^53, so the result is exact and stays below 1.
  double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// 26 Crockford base-32 characters, distinct per i.
inline std::string node_id_of(std::uint64_t i) {
  static const char* const kDigits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id = "01JB";
  // Four fixed characters, 13 from this scrambled value and 9 from the plain number make 26. The
  // last 9 carry the low 45 bits of i, lowest digit first, and so keep ids distinct below 2^45: i
  // = 33 ends in "110000000".
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 12345;
  for (int c = 0; c < 13; ++c, x >>= 5) id += kDigits[x & 31];
  std::uint64_t y = i;
  for (int c = 0; c < 9; ++c, y >>= 5) id += kDigits[y & 31];
  return id;
}

// The order matters, since a word's position sets how often it is drawn. Position 20 (a = 0, b =
// 2, c = 0) is "kamirka", a word the bench queries for.
inline std::vector<std::string> vocabulary() {
  static const char* const kSyl[] = {"ka", "lo", "mir", "te", "sun", "da", "vel", "or", "pri", "ne",
                                     "sta", "qu", "ran", "ti", "mo", "ber", "ex", "lu", "zen", "ca"};
  std::vector<std::string> words;
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 20; ++b)
      for (int c = 0; c < 10; ++c) words.push_back(std::string(kSyl[a]) + kSyl[b] + kSyl[(c * 7 + a) % 20]);
  return words;  // 4,000 words
}

struct Paths {
  fs::path home, project, dir;
  fs::path fts() const { return dir / (std::string(kWorkspaceId) + ".fts5"); }
  fs::path substrate() const { return dir / (std::string(kWorkspaceId) + ".sqlite"); }
  fs::path tvim() const { return dir / (std::string(kWorkspaceId) + ".tvim"); }
  fs::path idmap() const { return dir / (std::string(kWorkspaceId) + ".idmap.json"); }
};

inline Paths paths_under(const fs::path& root) {
  Paths p;
  p.home = root / "home";
  p.project = root / "project";
  p.dir = p.home / ".velmora" / "workspaces";
  return p;
}

inline void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) fail(std::string(sql) + ": " + (err ? err : "?"));
}

inline void write_texts(const Paths& p, std::size_t n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(p.fts().c_str(), &db) != SQLITE_OK) fail("open " + p.fts().string());
  // A rollback journal is deleted at commit, so the finished index is a single file with no
  // write-ahead log beside it.
  exec(db, "PRAGMA journal_mode=DELETE;");
  // The trailing BEGIN puts all the inserts in one transaction; without it each row would commit
  // by itself.
  exec(db,
       "CREATE VIRTUAL TABLE docs USING fts5(node_id UNINDEXED, kind UNINDEXED, text, "
       "tokenize='unicode61 remove_diacritics 0'); BEGIN;");
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO docs VALUES (?1, ?2, ?3)", -1, &ins, nullptr) != SQLITE_OK)
    fail(sqlite3_errmsg(db));
  const auto words = vocabulary();
  Rng r{7};
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    const std::size_t len = 8 + r.below(13);
    for (std::size_t w = 0; w < len; ++w) {
      if (!text.empty()) text += ' ';
      // With 4,000 words the power runs from 1 to just under 4,000, hence the minus 1. A draw of 0
      // gives index 0 and 0.5 gives 63.2, so index 62: half of all draws fall on about the first
      // 62 words.
      text += words[static_cast<std::size_t>(std::pow(double(words.size()), r.uniform())) - 1];
    }
    if (i % 10 == 3) text += " evidence";
    // These rows end in 7 and the "evidence" rows in 3, so no text holds both words. A million
    // nodes give 20 such texts; 17 or fewer give none.
    if (i % 50000 == 17) text += " quillwort";
    const std::string id = node_id_of(i);
    const char* kind = i % 2 ? "velmora.evidence.pdf_span" : "velmora.claim.assertion";
    sqlite3_bind_text(ins, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, kind, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  // Merges the full-text index's segments into one, so query times don't depend on how the inserts
  // were split up.
  exec(db, "COMMIT; INSERT INTO docs(docs) VALUES('optimize');");
  sqlite3_close(db);
}

inline void write_vectors(const Paths& p, std::size_t n) {
  retrieval::TurboBackend backend(retrieval::kDenseDim, retrieval::kDenseBitWidth);
  std::map<std::uint64_t, std::string> id_map;
  constexpr std::size_t kBatch = 8192;
  Rng r{11};
  std::vector<float> vectors;
  std::vector<std::uint64_t> ids;
  for (std::size_t first = 0; first < n; first += kBatch) {
    // The last batch may be short: 10,000 nodes make batches of 8,192 and 1,808.
    const std::size_t count = std::min(kBatch, n - first);
    vectors.assign(count * retrieval::kDenseDim, 0.0f);
    ids.clear();
    for (std::size_t v = 0; v < count; ++v) {
      float* x = vectors.data() + v * retrieval::kDenseDim;
      double norm = 0;
      for (std::size_t d = 0; d < retrieval::kDenseDim; ++d) {
        // Sums of uniforms: near enough to Gaussian for directions.
        x[d] = static_cast<float>(r.uniform() + r.uniform() + r.uniform() - 1.5);
        norm += double(x[d]) * x[d];
      }
      for (std::size_t d = 0; d < retrieval::kDenseDim; ++d) x[d] = static_cast<float>(x[d] / std::sqrt(norm));
      const std::string node = node_id_of(first + v);
      const std::uint64_t id = retrieval::node_id_candidate(node, 0);
      // Only candidate 0 is tried. A clash stops the run, because the map can hold just one node
      // per vector id.
      if (!id_map.emplace(id, node).second) fail("two nodes share a vector id");
      ids.push_back(id);
    }
    if (auto ok = backend.add(ids, vectors); !ok) fail(ok.error().message());
  }
  if (auto ok = backend.save(p.tvim()); !ok) fail("save " + p.tvim().string());
  if (auto ok = common::write_file_atomic(p.idmap(), retrieval::encode_id_map(id_map)); !ok)
    fail("write " + p.idmap().string());
}

// Makes the index once under `root` (a "complete" file marks it done).
inline Paths workspace(const fs::path& root, std::size_t n) {
  const Paths p = paths_under(root);
  const fs::path done = root / "complete";
  // The size is not checked against what is there, so the caller must give each n its own root.
  // After a change to the generator, delete the directory to get new data.
  if (fs::exists(done)) return p;
  // Clears what an interrupted run left; a leftover docs table would make CREATE VIRTUAL TABLE
  // fail.
  fs::remove_all(root);
  fs::create_directories(p.dir);
  fs::create_directories(p.project / ".velmora");
  std::ofstream(p.project / ".velmora" / "workspace.json") << "{\"id\":\"" << kWorkspaceId << "\"}\n";
  std::ofstream(p.substrate()) << "";
  const auto t0 = std::chrono::steady_clock::now();
  write_texts(p, n);
  write_vectors(p, n);
  std::ofstream(done) << "ok\n";
  std::printf("generated a workspace index of %zu nodes in %.1f s\n", n,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return p;
}

}  // namespace velmora::bench::semantic
