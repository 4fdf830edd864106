// code_floor: the floor each code tool is measured against, as a program of
// its own with a fresh connection, like a first call in a fresh daemon. One
// plain SQL pass over the store as written (no index added): the filter in
// SQLite, attributes read only of the rows kept, counts by GROUP BY; for the
// semantic search a scan of the vector file, one pass over the id map and
// the hits' rows; for the semantic build the documents in one query, the
// stand-in worker's answers, and the index files written.
//
//   code_floor STORE WORKSPACE TOOL [ARG [K]]   TOOL: symbols, impls,
//       references, cites, stats, crates, code_symbol, compose, semantic,
//       semantic_build (ARG is the worker program)
//
// Prints "rows N seconds S": the rows found (or vectors written) and the
// time from opening the store to the last row.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_retrieval/dense_index.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace fs = std::filesystem;

namespace {

// Ends the process, so callers carry no error path and sql_of can close on it without a return
// value. std::exit does not run the destructors of local objects, so an open Db or Worker is left
// to the system.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "code_floor: %s\n", what.c_str());
  std::exit(1);
}

// Each of these lists is pasted as it stands after IN, so the brackets and quotes belong to the
// value.
constexpr const char* kSymbolKinds =
    "('velmora.code.fn','velmora.code.struct','velmora.code.enum','velmora.code.trait','velmora.code.type_alias',"
    "'velmora.code.impl','velmora.code.module','velmora.code.constant','velmora.code.static','velmora.code.macro')";
// The impls query goes from these names over two edge kinds: impls_for, where the impl is the
// source, and has_impl, where it is a target. An impl reached both ways for the same name gives
// two equal rows, which UNION merges into one.
constexpr const char* kImplKinds =
    "('velmora.code.impl','velmora.code.struct','velmora.code.enum','velmora.code.union','velmora.code.trait',"
    "'velmora.code.type_alias','velmora.code.trait_alias','velmora.code.external_decl')";
// The same ten kinds that generate_semantic_index picks. Both lists must change together, or the
// build here embeds a different set of items from the one the index holds.
constexpr const char* kSemanticKinds =
    "('velmora.code.fn','velmora.code.struct','velmora.code.enum','velmora.code.union','velmora.code.trait',"
    "'velmora.code.type_alias','velmora.code.constant','velmora.code.static','velmora.code.macro','velmora.code.impl')";

// A node's name, file and line as the rows give them.
#define NAME(t) "json_extract(" t ".attrs, '$.name')"
// Makes two result columns, file then line. `t` must be a string literal, since it is joined to
// its neighbours at compile time. A node with only a source_span that begins at [12,5] gives 12 as
// its line; one with neither span gives NULL twice.
#define FILE_LINE(t)                                                                                    \
  "coalesce(json_extract(" t ".attrs, '$.span.file'), json_extract(" t ".attrs, '$.source_span.file')), " \
  "coalesce(json_extract(" t ".attrs, '$.span.begin[0]'), json_extract(" t ".attrs, '$.source_span.begin[0]'))"

// Parameter numbers mean the same in each statement, and main binds by them: ?1 the workspace, ?2
// the text looked for, ?3 the row limit. instr tests for a case-sensitive substring, so "Span"
// finds "SpanNode" but not "span_node"; a row without a name yields NULL there and drops out.
std::string sql_of(const std::string& tool, bool limited) {
  const std::string sym = kSymbolKinds, impl = kImplKinds;
  // The limit applies after ORDER BY, so compose still has to look at every match before it can
  // return the first k names.
  if (tool == "symbols" || tool == "compose")
    return std::string("SELECT id, kind, ") + NAME("n") + " AS name, " + FILE_LINE("n") +
           " FROM nodes n WHERE workspace_id = ?1 AND kind IN " + sym + " AND instr(" + NAME("n") +
           ", ?2) > 0 ORDER BY name, kind" + (limited ? " LIMIT ?3" : "");
  // The names are filtered first and the edges found from them, never the
  // other way round: CROSS JOIN keeps SQLite's planner to that order.
  if (tool == "impls")
    return "WITH t AS MATERIALIZED (SELECT id, " NAME("n") " AS name FROM nodes n WHERE workspace_id = ?1 AND kind IN " +
           impl + " AND instr(" NAME("n") ", ?2) > 0) "
           "SELECT i.id, coalesce(" NAME("i") ", '(impl)') AS iname, " FILE_LINE("i") ", t.name AS tname FROM t "
           "CROSS JOIN edge_targets et ON et.target_id = t.id CROSS JOIN edges e ON e.id = et.edge_id AND e.kind = "
           "'velmora.code.impls_for' CROSS JOIN nodes i ON i.id = e.source AND i.kind = 'velmora.code.impl' "
           "UNION SELECT i.id, coalesce(" NAME("i") ", '(impl)'), " FILE_LINE("i") ", t.name FROM t "
           "CROSS JOIN edges e ON e.source = t.id AND e.kind = 'velmora.code.has_impl' CROSS JOIN edge_targets et ON "
           "et.edge_id = e.id CROSS JOIN nodes i ON i.id = et.target_id AND i.kind = 'velmora.code.impl' ORDER BY tname, iname";
  // One row per matching target, not per referring item: an edge with two targets whose names both
  // match gives its source twice. Nothing merges or sorts the rows.
  if (tool == "references")
    return "WITH t AS MATERIALIZED (SELECT id, " NAME("n") " AS name FROM nodes n WHERE workspace_id = ?1 AND kind LIKE "
           "'velmora.code.%' AND instr(" NAME("n") ", ?2) > 0) "
           "SELECT s.id, " NAME("s") ", s.kind, " FILE_LINE("s") ", t.name FROM t CROSS JOIN edge_targets et ON "
           "et.target_id = t.id CROSS JOIN edges e ON e.id = et.edge_id AND e.kind = 'velmora.code.references' AND "
           "e.workspace_id = ?1 CROSS JOIN nodes s ON s.id = e.source";
  // Runs from the edges to their sources, unlike the two queries above, because the text is
  // matched against the citing item's name. The key comes from the edge's own attributes, so the
  // cited node is not visited.
  if (tool == "cites")
    return "SELECT json_extract(e.attrs, '$.cite_key') AS k, " NAME("s") " AS name, s.kind, " FILE_LINE("s") " FROM edges e "
           "JOIN nodes s ON s.id = e.source WHERE e.workspace_id = ?1 AND e.kind = 'velmora.code.cites' AND instr(" NAME("s")
           ", ?2) > 0 ORDER BY name, k";
  if (tool == "crates")
    return "SELECT " NAME("n") " AS name, json_extract(attrs, '$.version'), json_extract(attrs, '$.manifest_path') "
           "FROM nodes n WHERE workspace_id = ?1 AND kind = 'velmora.code.crate' ORDER BY name";
  // An exact match on the name, and the whole attribute text is returned instead of single fields.
  if (tool == "code_symbol")
    return "SELECT id, attrs FROM nodes n WHERE workspace_id = ?1 AND kind = 'velmora.code.symbol' AND " NAME("n") " = ?2";
  fail("no query for " + tool);
}

class Db {
 public:
  explicit Db(const fs::path& path) {
    // Opened read-only, so a wrong path is an error and does not leave a new, empty database
    // behind.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("open " + path.string());
  }
  // sqlite3_close refuses to close while a statement is still open, so whoever prepares one has to
  // see it finalized before the Db goes.
  ~Db() { sqlite3_close(db_); }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db_));
    return s;
  }
  // Steps `s` to its end, touching every column; the number of rows.
  std::size_t drain(sqlite3_stmt* s) {
    std::size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) (void)sqlite3_column_text(s, c);
      ++rows;
    }
    // The loop ends on errors as well as at the end of the rows; without this check a failed query
    // would pass for a short result.
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db_));
    // Takes over the statement: the caller must not use or finalize `s` after drain.
    sqlite3_finalize(s);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text, so `v` may go away before
// the statement is stepped.
void bind(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// The stand-in worker's one vector (every text gets it).
std::vector<float> query_vector() {
  std::vector<float> v(384);
  // Fixed values between about -0.081 and 0.081. For i = 1, 7919 % 2000 is 1919, less 1000 is 919,
  // and the division gives about 0.0744.
  for (int i = 0; i < 384; ++i) v[i] = static_cast<float>(((i * 7919) % 2000 - 1000) / 12345.678901);
  return v;
}

// The id map in one pass into a hash map.
struct IdMapSax : nlohmann::json_sax<nlohmann::json> {
  std::unordered_map<std::uint64_t, std::string> map;
  // The key read last; string() files its value under it, as the parser reports a key before its
  // value.
  std::uint64_t member = 0;
  // Returning false stops the parse and makes sax_parse return false. A map with null, numbers or
  // arrays in it is thus refused and not read in part.
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& s) override {
    map[member] = std::move(s);
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& k) override {
    member = std::strtoull(k.c_str(), nullptr, 10);
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Goes from vector ids to node ids to rows, one lookup per hit. A hit that is missing from the id
// map or from the store is passed over, so the result can be smaller than `k`.
std::size_t semantic_search(Db& db, const fs::path& store, std::size_t k) {
  const fs::path dir = store.parent_path();
  auto backend = velmora::retrieval::TurboBackend::load(dir / "code_dense.tvim", 384);
  if (!backend) fail("load the vector file");
  auto found = (*backend)->search(query_vector(), k);
  std::ifstream in(dir / "code_dense.idmap.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  IdMapSax sax;
  // A file that can't be opened leaves the text empty, which the parser reports as an error, so
  // that case ends here too.
  if (!nlohmann::json::sax_parse(text.str(), &sax)) fail("read the id map");
  std::size_t rows = 0;
  auto* s = db.prepare("SELECT kind, attrs FROM nodes WHERE id = ?1");
  for (const auto& hit : found.ids) {
    auto it = sax.map.find(hit);
    if (it == sax.map.end()) continue;
    bind(s, 1, it->second);
    if (sqlite3_step(s) == SQLITE_ROW) {
      auto attrs = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
      (void)attrs;
      ++rows;
    }
    // A statement that has been stepped must be reset before the next bind, or SQLite rejects the
    // new id.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  return rows;
}

// A child process on pipes, one line out and one line back at a time.
class Worker {
 public:
  explicit Worker(const std::string& program) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) fail("pipe");
    // The child makes the pipes its standard input and output and drops its copy of in[1]; while
    // it held that, it would never see the end of its own input. The parent drops out[1] for the
    // same reason, so that reads in ask end when the child exits.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Worker() {
    // The pipe to the child closes before the wait: a worker that reads until its input ends can
    // then finish. With waitpid first, both would wait for each other.
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  std::string ask(const std::string& line) {
    std::fputs(line.c_str(), to_);
    std::fputc('\n', to_);
    // Without the flush the request could stay in the buffer while both sides wait to read.
    std::fflush(to_);
    std::string back;
    char buf[1 << 16];
    // A reply may be longer than the buffer, so pieces are joined until one ends in a newline. A
    // full batch is 64 vectors of 384 numbers, 24576 in all, far more than 65536 bytes can hold as
    // text.
    while (std::fgets(buf, sizeof buf, from_)) {
      back += buf;
      if (!back.empty() && back.back() == '\n') break;
    }
    if (back.empty()) fail("the worker closed its output");
    return back;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

std::size_t semantic_build(Db& db, const fs::path& store, const std::string& ws, const std::string& worker_program) {
  // The inner SELECT takes the text of the first has_doc edge only, so an item with several doc
  // blocks still gives one row, and one with none gives NULL. The last condition drops items whose
  // name is empty or NULL.
  const std::string sql = std::string("SELECT n.id, ") + NAME("n") + ", json_extract(n.attrs, '$.canonical_path'), "
                          "json_extract(n.attrs, '$.signature_summary'), (SELECT json_extract(d.attrs, '$.text') FROM "
                          "edges e JOIN edge_targets et ON et.edge_id = e.id AND et.target_index = 0 JOIN nodes d ON "
                          "d.id = et.target_id WHERE e.source = n.id AND e.kind = 'velmora.code.has_doc' ORDER BY "
                          "e.rowid LIMIT 1) FROM nodes n WHERE n.workspace_id = ?1 AND n.kind IN " +
                          kSemanticKinds + " AND " + NAME("n") + " <> ''";
  auto* s = db.prepare(sql);
  bind(s, 1, ws);
  std::vector<std::pair<std::string, std::string>> docs;
  auto col = [&](int c) {
    const auto* t = sqlite3_column_text(s, c);
    // A NULL column becomes an empty string, as std::string must not be built from a null pointer.
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string path = col(2), head;
    // Keeps the path without its last part: "lexer::span::Token" leaves "lexer::span". With the
    // signature "pub struct Token" the text starts "lexer::span :: pub struct Token", then an
    // empty line and the doc text.
    if (auto cut = path.rfind("::"); cut != std::string::npos) head = path.substr(0, cut);
    const std::string sig = col(3);
    docs.emplace_back(col(0), head + " :: " + (sig.empty() ? col(1) : sig) + "\n\n" + col(4));
  }
  sqlite3_finalize(s);

  Worker worker(worker_program);
  velmora::retrieval::TurboBackend backend(384, velmora::retrieval::kDenseBitWidth);
  std::map<std::uint64_t, std::string> id_map;
  // Batches of 64 with request ids from 1: 130 documents make three requests of 64, 64 and 2.
  for (std::size_t start = 0, id = 1; start < docs.size(); start += 64, ++id) {
    const std::size_t end = std::min(docs.size(), start + 64);
    nlohmann::json texts = nlohmann::json::array();
    for (std::size_t i = start; i < end; ++i) texts.push_back(docs[i].second);
    const nlohmann::json request = {{"id", id}, {"method", "embed_text"}, {"params", {{"texts", std::move(texts)}}}};
    // dump without an indent writes no line breaks and escapes those inside the texts, so the
    // request stays on the single line that ask sends.
    auto reply = nlohmann::json::parse(worker.ask(request.dump()));
    const auto& vectors = reply.at("result").at("embeddings");
    std::vector<float> flat;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < vectors.size() && start + i < end; ++i) {
      for (const auto& x : vectors[i]) flat.push_back(x.get<float>());
      const auto vid = velmora::retrieval::node_id_candidate(docs[start + i].first, 0);
      ids.push_back(vid);
      id_map.emplace(vid, docs[start + i].first);
    }
    if (!backend.add(ids, flat)) fail("add vectors");
  }
  // A directory of its own beside the store, so the store's index files of the same names are not
  // overwritten. It is deleted with all its contents once the files are written.
  const fs::path dir = store.parent_path() / "floor-build";
  fs::create_directories(dir);
  if (!backend.save(dir / "code_dense.tvim")) fail("save the vector file");
  std::ofstream(dir / "code_dense.idmap.json", std::ios::binary) << velmora::retrieval::encode_id_map(id_map);
  std::ofstream(dir / "code_dense.meta.json") << "{\"model_name\":\"all-MiniLM-L6-v2\",\"count\":" << docs.size() << "}";
  fs::remove_all(dir);
  return docs.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: code_floor STORE WORKSPACE TOOL [ARG [K]]");
  const fs::path store = argv[1];
  const std::string ws = argv[2], tool = argv[3], arg = argc > 4 ? argv[4] : "";
  // K is the fifth argument, so ARG has to be given to set it, even for semantic, which searches
  // with the fixed vector and does not read ARG.
  const long k = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 10;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t rows = 0;
  {
    Db db(store);
    if (tool == "stats") {
      for (const char* table : {"nodes", "edges"}) {
        auto* s = db.prepare(std::string("SELECT kind, count(*) FROM ") + table + " WHERE workspace_id = ?1 GROUP BY kind");
        bind(s, 1, ws);
        // The count is of groups, not of nodes: 12 node kinds and 8 edge kinds give 20 rows.
        rows += db.drain(s);
      }
    } else if (tool == "semantic") {
      rows = semantic_search(db, store, static_cast<std::size_t>(k));
    } else if (tool == "semantic_build") {
      rows = semantic_build(db, store, ws, arg);
    } else {
      const bool limited = tool == "compose";
      auto* s = db.prepare(sql_of(tool, limited));
      bind(s, 1, ws);
      // The crates query has no ?2, and binding a number the statement lacks is an error in
      // SQLite.
      if (sqlite3_bind_parameter_count(s) >= 2) bind(s, 2, arg);
      if (limited) sqlite3_bind_int64(s, 3, k);
      rows = db.drain(s);
    }
  }
  // Read after the block above has ended, so closing the store is part of the time.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("rows %zu seconds %.6f\n", rows, seconds);
  return 0;
}
