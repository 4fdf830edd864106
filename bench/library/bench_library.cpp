// The library tools over MCP, at 1,000, 10,000 and 50,000 entries:
//  - velmora_library_list and cite_status against the peer, a plain program
//    (peer_list / peer_status below) that lists entries/, reads and parses
//    every entry file with toml++ and, for the listing, looks at the OCR and
//    embedding files and writes the same JSON rows. Ours and the peer take
//    turns, 10 calls each; the rows compare medians. The first call after
//    the daemon starts (nothing read yet) is a row of its own.
//  - cite_search and velmora_library_get_entry, which read a few entries:
//    their medians at each size (no peer: they must stay flat).
//  - claim_to_citations at 1,000 and 10,000 entries (every side file
//    fresh), against its floor: the claim embedded by the model already in
//    memory, every entry file read and parsed, every side file read, the
//    dot products. The first call after start against the floor plus one
//    model load; the daemon's peak resident memory against 400 MiB.
// The libraries and the model cache (random weights, as the BGE bench makes
// them) are made once into <build>/bench-data.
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
#include <toml++/toml.h>
#include <vector>

#include "../bench_daemon.hpp"
#include "../bench_line.hpp"
#include "../bench_stats.hpp"
#include "../random_bge.hpp"
#include "velmora_cite/embeddings.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_text.hpp"
#include "velmora_cite/index.hpp"
#include "velmora_common/sha256.hpp"
#include "velmora_ml/bge/bge_embedder.hpp"

namespace {

using velmora::bench::elapsed_ms;
using velmora::bench::median;

namespace fs = std::filesystem;
namespace cite = velmora::cite;
using Clock = std::chrono::steady_clock;
using velmora::bench::bench_failed;
using velmora::bench::BenchDaemon;
using velmora::bench::print_bench_line;

constexpr const char* kBench = "bench_library";
// Recorded in each generated embedding link. The model cache directory carries its own spelling of
// the name, in model_cache and again in main, so a change of model has to touch all three.
constexpr const char* kModel = "bge-small-en-v1.5";

// key_of and make_entry index this with % 20 and kFamilies with % 8, so the moduli must change
// with the lengths of the lists.
const char* const kWords[] = {"learning", "graph", "neural", "sparse", "bayesian", "inference", "robust", "optimal",
                              "transport", "kernel", "attention", "protein", "quantum", "causal", "manifold",
                              "stochastic", "gradient", "language", "vision", "theorem"};
const char* const kFamilies[] = {"Smith", "Zhang", "Garcia", "Okafor", "Müller", "Tanaka", "Rossi", "Kowalski"};

// The number is padded to six digits, so sorting keys as text also sorts them by number up to
// 999,999. Entry 123 takes word 123 % 20 = 3 and becomes k000123-sparse.
std::string key_of(std::size_t i) {
  char key[32];
  std::snprintf(key, sizeof key, "k%06zu-%s", i, kWords[i % 20]);
  return key;
}

// Every random choice comes from the caller's generator, so adding, removing or reordering a draw
// changes this entry and all that follow it.
cite::Entry make_entry(std::size_t i, std::mt19937& rng) {
  cite::Entry e;
  e.key = key_of(i);
  const cite::AuditStatus statuses[] = {cite::AuditStatus::Verified, cite::AuditStatus::Verified,
                                        cite::AuditStatus::VerifiedNonDoi, cite::AuditStatus::PendingDoi,
                                        cite::AuditStatus::NoDoi, cite::AuditStatus::DriftDetected,
                                        cite::AuditStatus::Superseded};
  // Verified stands twice among the seven, so about two entries in seven get it and the other five
  // statuses one in seven each.
  e.audit_status = statuses[rng() % 7];
  e.created_at = e.updated_at = velmora::common::SysNanos(std::chrono::seconds(1700000000 + i * 37));
  e.metadata.type = cite::EntryType::Article;
  std::string title;
  for (int w = 0; w < 8; ++w) title += std::string(w ? " " : "") + kWords[rng() % 20];
  e.metadata.title = title;
  for (int a = 0; a < 3; ++a) e.metadata.authors.push_back(std::string(kFamilies[rng() % 8]) + ", A. B.");
  e.metadata.year = 1990 + static_cast<std::uint32_t>(rng() % 35);
  e.metadata.journal = "Journal of Made-up Results";
  e.metadata.volume = std::to_string(rng() % 60);
  e.metadata.pages = "1--20";
  // About four entries in five get a DOI, made unique by the entry number; the rest leave it
  // unset, which peer_list writes as null.
  if (rng() % 5) e.metadata.doi = "10.1000/bench." + std::to_string(i);
  if (rng() % 3) {
    e.pdf.present = true;
    e.pdf.path = fs::path("pdfs") / (e.key + ".pdf");
    // The digest is taken from the key and the size is drawn at random, because library_root makes
    // the pdfs directory but puts no PDF in it. Code that opens the file at pdf.path will not find
    // one.
    e.pdf.sha256 = velmora::common::sha256_hex(e.key);
    e.pdf.size_bytes = 100000 + rng() % 900000;
    e.pdf.acquired_from = cite::AcquiredFrom::DoiDownload;
  }
  e.provenance = {cite::DiscoveredBy::Agent, e.created_at, cite::SourceOfTruth::Crossref};
  e.audits.push_back(cite::AuditEvent{e.created_at, cite::SourceOfTruth::Crossref, 1, {"doi", "title"}, {},
                                      velmora::common::sha256_hex(title)});
  return e;
}

// <bench-data>/library-<n>/library: entry files, an index of their keys, an
// OCR file for one entry in ten and, when `side_files`, a fresh embedding
// of 384 values recorded for every entry.
fs::path library_root(std::size_t n, bool side_files) {
  // The directory name holds only n, not side_files, so all calls for one n must pass the same
  // flag. Here 1,000 and 10,000 are made with side files by both callers, and 50,000 without.
  const fs::path root = fs::path(VELMORA_BENCH_DATA_DIR) / ("library-" + std::to_string(n));
  // A finished library is reused by later runs as it stands. After a change to make_entry or to
  // the loop below, the old directory must be deleted for the change to show.
  if (fs::exists(root / "complete")) return root;
  fs::remove_all(root);
  const fs::path lib = root / "library";
  for (const char* d : {"entries", "pdfs", "supplements", "embeddings", "ocr"}) fs::create_directories(lib / d);
  const auto t0 = Clock::now();
  // The fixed seed gives the same draws on each run. Entries and vectors share the generator, so
  // the entries from the second on differ between a library with side files and one without.
  std::mt19937 rng(78);
  std::normal_distribution<float> normal;
  // This comes before the plain SQLite connection, which inserts into the entries table without
  // creating it.
  auto index = cite::Index::open(lib);
  if (!index) bench_failed(kBench, "index: " + index.error().message());
  sqlite3* db = nullptr;
  sqlite3_open((lib / "index.sqlite").c_str(), &db);
  // One transaction around all the inserts; without it SQLite would commit, and wait for the disk,
  // once per row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  // Only key and title vary between rows. Status and time are constants here, so they do not
  // follow the values make_entry drew for the entry file.
  sqlite3_prepare_v2(db,
                     "INSERT INTO entries (key, schema_version, title, audit_status, updated_at) VALUES "
                     "(?1, 1, ?2, 'verified', '2024-01-01T00:00:00Z')",
                     -1, &ins, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    cite::Entry e = make_entry(i, rng);
    if (side_files) {
      std::vector<float> v(384);
      double norm = 0;
      for (float& x : v) {
        x = normal(rng);
        norm += static_cast<double>(x) * x;
      }
      // Scales the vector to unit length, so its dot product with another unit vector stays
      // between -1 and 1.
      for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
      auto path = cite::embedding_path(lib, e.key);
      if (!path || !cite::write_embedding(*path, v)) bench_failed(kBench, "side file");
      // The hash is taken from the entry's text before the link is assigned, and the link must be
      // set before entry_to_toml below, or the file would not record it. 384 has to match the size
      // of v.
      e.embeddings = {1, velmora::common::sha256_hex(cite::entry_text(e, "")), kModel, 384};
    }
    auto text = cite::entry_to_toml(e);
    if (!text) bench_failed(kBench, "entry text");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the next entry begins.
    std::ofstream(cite::entry_path(lib, e.key)) << *text;
    if (i % 10 == 0) std::ofstream(lib / "ocr" / (e.key + ".jsonl")) << "{}\n";
    sqlite3_bind_text(ins, 1, e.key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, e.metadata.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    // A stepped statement must be reset before new values can be bound to it; without this the
    // next entry's binds would be refused.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // Written last, so a run stopped halfway leaves no marker and the next one removes the directory
  // and starts over.
  std::ofstream(root / "complete") << "ok\n";
  std::printf("generated a library of %zu entries in %.1f s\n", n,
              std::chrono::duration<double>(Clock::now() - t0).count());
  // Files written less than a second ago are parsed at every call; a user's
  // library is older.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  return root;
}

fs::path model_cache() {
  const fs::path cache = fs::path(VELMORA_BENCH_DATA_DIR) / "bge-model-cache";
  // The same marker scheme as in library_root: a directory without the file is taken as half
  // written and made again.
  if (!fs::exists(cache / "complete")) {
    fs::remove_all(cache);
    velmora::bench::write_random_bge_model(cache / "BAAI--bge-small-en-v1.5");
    std::ofstream(cache / "complete") << "ok\n";
  }
  return cache;
}

// ---- the peer: a plain program over the same files ----

std::vector<std::string> peer_keys(const fs::path& lib) {
  std::vector<std::string> keys;
  for (const auto& d : fs::directory_iterator(lib / "entries")) {
    std::string name = d.path().filename().string();
    if (name.size() >= 5 && name.ends_with(".toml")) keys.push_back(name.substr(0, name.size() - 5));
  }
  // Directory iteration has no set order; sorting gives the peer's rows a stable one.
  std::sort(keys.begin(), keys.end());
  return keys;
}

toml::table peer_read(const fs::path& lib, const std::string& key) {
  std::ifstream f(lib / "entries" / (key + ".toml"), std::ios::binary);
  // A file that cannot be opened gives an empty text and so an empty table; the callers' value_or
  // defaults then stand in for its fields.
  std::string text((std::istreambuf_iterator<char>(f)), {});
  return toml::parse(text);
}

void json_str(std::string& out, std::string_view s) {
  out += '"';
  // Escapes only quotes and backslashes, which is enough for the generated keys, titles and DOIs,
  // as they hold no control characters.
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::size_t peer_list(const fs::path& lib) {
  std::string out = "[";
  for (const auto& key : peer_keys(lib)) {
    const toml::table t = peer_read(lib, key);
    struct stat st {};
    // The text starts as a single bracket, so a size above 1 means a row is already there and
    // needs a comma after it.
    if (out.size() > 1) out += ',';
    out += "{\"key\":";
    json_str(out, key);
    out += ",\"title\":";
    json_str(out, t["metadata"]["title"].value_or(std::string_view()));
    out += ",\"doi\":";
    if (auto doi = t["metadata"]["doi"].value<std::string_view>()) json_str(out, *doi); else out += "null";
    out += t["pdf"]["present"].value_or(false) ? ",\"has_pdf\":true" : ",\"has_pdf\":false";
    // Only the existence of the OCR and embedding files is tested; their contents are not read.
    out += ::stat((lib / "ocr" / (key + ".jsonl")).c_str(), &st) == 0 ? ",\"has_ocr\":true" : ",\"has_ocr\":false";
    out += ::stat((lib / "embeddings" / (key + ".bin")).c_str(), &st) == 0 ? ",\"has_embedding\":true}"
                                                                           : ",\"has_embedding\":false}";
  }
  out += ']';
  return out.size();
}

std::size_t peer_status(const fs::path& lib) {
  std::size_t counted = 0;
  for (const auto& key : peer_keys(lib)) {
    const toml::table t = peer_read(lib, key);
    const auto status = t["audit_status"].value_or(std::string_view());
    // Two tallies go into one sum: a verified entry without a PDF adds 2, a pending one with a PDF
    // adds 0. The result stands for the work done, not for a number of entries.
    counted += status == "verified" || status == "no_doi";
    counted += !t["pdf"]["present"].value_or(false);
  }
  return counted;
}

// The claim's floor: the model in memory embeds it; every entry and side
// file is read; the dot products.
std::size_t claim_floor(const fs::path& lib, velmora::ml::Embedder& model) {
  auto claim = model.embed({"sparse attention kernels for protein graphs"});
  if (!claim || claim->empty()) bench_failed(kBench, "floor embed");
  const auto& q = claim->front();
  std::size_t scored = 0;
  float best = -2;
  for (const auto& key : peer_keys(lib)) {
    const toml::table t = peer_read(lib, key);
    std::ifstream f(lib / "embeddings" / (key + ".bin"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    // Eight bytes come before the values, so a vector of 384 floats makes a file of 8 + 4 * 384 =
    // 1,544 bytes. A missing file reads as 0 bytes and is skipped, as is one of another length.
    if (bytes.size() != 8 + 4 * q.size() || t["key"].value_or(std::string_view()).empty()) continue;
    float dot = -0.0f;
    const auto* v = reinterpret_cast<const float*>(bytes.data() + 8);
    for (std::size_t i = 0; i < q.size(); ++i) dot += v[i] * q[i];
    best = std::max(best, dot);
    ++scored;
  }
  // Makes the returned value depend on the best score, so the dot products are part of the result.
  // Between unit vectors the score cannot pass 1 and the added term is 0.
  return scored + (best > 2 ? 1 : 0);
}

// ---- measuring ----

class Session {
 public:
  // Each Session has a daemon of its own with nothing kept from earlier ones, which is what makes
  // its first call a first call after start.
  Session(const fs::path& root, const std::string& name)
      : daemon_(kBench, "VELMORA_BENCH_LIBRARY_DAEMON", root, fs::path(VELMORA_BENCH_DATA_DIR) / (name + ".log")) {
    daemon_.initialize();
  }
  // Returns milliseconds. An error reply ends the bench, so a tool that fails quickly is not timed
  // as a fast one.
  double call(const std::string& tool, const std::string& args) {
    std::string reply;
    const double s = daemon_.call(next_++, tool, args, reply);
    if (BenchDaemon::is_error(reply)) bench_failed(kBench, tool + " failed: " + reply.substr(0, 400));
    return s * 1000;
  }
  // The peak covers the daemon's life so far, so it is read after the last call and while the
  // Session still exists.
  [[nodiscard]] long peak_kib() const { return velmora::bench::vm_hwm_kib(daemon_.pid()); }

 private:
  BenchDaemon daemon_;
  long next_ = 2;
};

constexpr int kReps = 10;

void tool_rows(std::size_t n) {
  // claim_rows later reuses the 1,000 and 10,000 libraries and needs their embeddings, so the
  // limit must not drop below the largest size it is given.
  const fs::path root = library_root(n, n <= 10000);
  const fs::path lib = root / "library";
  const std::string size = std::to_string(n / 1000) + "k entries";
  struct Tool {
    const char* name;
    std::function<std::size_t()> peer;
  };
  const Tool tools[] = {{"velmora_library_list", [&] { return peer_list(lib); }},
                        {"cite_status", [&] { return peer_status(lib); }}};
  for (const auto& tool : tools) {
    // A new daemon for each tool; with a shared one, the second tool's first call could profit
    // from what the first had read.
    Session s(root, "library-" + std::to_string(n));
    std::vector<double> floor;
    // The peer goes first, so the entry files are normally in the system's page cache before the
    // daemon's first call, which then measures reading and parsing more than the disk. It also
    // gives the peer 11 samples against 10.
    floor.push_back(elapsed_ms(tool.peer));
    const double first = s.call(tool.name, "{}");
    std::vector<double> ours;
    for (int r = 0; r < kReps; ++r) {
      ours.push_back(s.call(tool.name, "{}"));
      floor.push_back(elapsed_ms(tool.peer));
    }
    const double f = median(floor);
    std::printf("%-22s %-12s first %.1f ms  kept %.1f ms  peer %.1f ms\n", tool.name, size.c_str(), first,
                median(ours), f);
    print_bench_line("library", std::string(tool.name) + " " + size + " (ms)", median(ours), f,
                     "read+parse every entry (toml++)", false, 1.5);
    print_bench_line("library", std::string(tool.name) + " " + size + ", first call after start (ms)", first, f,
                     "read+parse every entry (toml++)", false, 1.5);
  }
  Session s(root, "library-" + std::to_string(n));
  std::vector<double> search, get;
  for (int r = 0; r < kReps; ++r) {
    search.push_back(s.call("cite_search", R"({"query":"k00","limit":50})"));
    // Entry 123 exists at all sizes, the smallest being 1,000.
    get.push_back(s.call("velmora_library_get_entry", R"({"key":")" + key_of(123) + R"("})"));
  }
  std::printf("cite_search %s %.2f ms, get_entry %.2f ms\n", size.c_str(), median(search), median(get));
  // NAN stands where the other rows pass a peer's time, as these two tools have none.
  print_bench_line("library", "cite_search, 50 rows, " + size + " (ms)", median(search), NAN, "-", false);
  print_bench_line("library", "velmora_library_get_entry " + size + " (ms)", median(get), NAN, "-", false);
}

void claim_rows(std::size_t n, velmora::ml::Embedder& model, double load_ms) {
  const fs::path root = library_root(n, true);
  const fs::path lib = root / "library";
  const std::string size = std::to_string(n / 1000) + "k entries";
  // The claim text must stay the same as the one claim_floor embeds, or the two sides would embed
  // different inputs.
  const std::string args = R"({"claim_text":"sparse attention kernels for protein graphs","k":5})";
  Session s(root, "claim-" + std::to_string(n));
  std::vector<double> floor{elapsed_ms([&] { (void)claim_floor(lib, model); })};
  const double first = s.call("claim_to_citations", args);
  std::vector<double> ours;
  for (int r = 0; r < kReps; ++r) {
    ours.push_back(s.call("claim_to_citations", args));
    floor.push_back(elapsed_ms([&] { (void)claim_floor(lib, model); }));
  }
  const double f = median(floor);
  // KiB to MiB, to compare with 400: a peak of 409,600 KiB gives exactly 400.
  const double peak_mib = static_cast<double>(s.peak_kib()) / 1024;
  std::printf("claim_to_citations %-12s first %.1f ms  kept %.1f ms  floor %.1f ms  load %.1f ms  peak %.0f MiB\n",
              size.c_str(), first, median(ours), f, load_ms, peak_mib);
  print_bench_line("library", "claim_to_citations " + size + " (ms)", median(ours), f,
                   "embed claim + read entries and side files + dots", false, 1.5);
  // The floor's model is already in memory while a new daemon's is not, so the load time measured
  // once in main is added to the floor for this row only.
  print_bench_line("library", "claim_to_citations " + size + ", first call after start (ms)", first, f + load_ms,
                   "the floor plus one model load", false, 1.0);
  print_bench_line("library", "claim_to_citations " + size + ", daemon peak RSS (MiB)", peak_mib, 400, "400 MiB",
                   false, 1.0);
}

}  // namespace

int main() {
  // Made before the first Session, since the environment set from it below has to be in place when
  // a daemon starts.
  const fs::path cache = model_cache();
  ::setenv("VELMORA_MODEL_CACHE", cache.c_str(), 1);
  ::unsetenv("VELMORA_FAKE_EMBEDDER");
  for (const std::size_t n : {1000u, 10000u, 50000u}) tool_rows(n);

  // Declared outside the timed lambda, so the loaded model outlives the measurement and serves
  // both claim_rows calls.
  std::unique_ptr<velmora::ml::bge::BgeEmbedder> model;
  const double load_ms = elapsed_ms([&] {
    auto loaded = velmora::ml::bge::BgeEmbedder::load_from(cache / "BAAI--bge-small-en-v1.5");
    if (!loaded) bench_failed(kBench, "model load: " + loaded.error().message());
    model = std::move(*loaded);
  });
  for (const std::size_t n : {1000u, 10000u}) claim_rows(n, *model, load_ms);
  return 0;
}
