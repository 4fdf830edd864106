/*
 * Fills a SQLite store with an invented Rust workspace of a chosen size, and can add a vector
 * index to it. Writer owns the database, the prepared inserts and the one random generator;
 * Workspace makes up crates and modules and sends their nodes and edges through it. The items made
 * so far in a crate feed its later signatures, impls and references, so edges point at nodes
 * already written. The semantic index and the rare names are read back from store.sqlite, so
 * generate_code_index must have finished in that directory first.
 */
#include "code_index_gen.hpp"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_retrieval/dense_index.hpp"
#include "velmora_rust_indexer/semantic.hpp"

namespace velmora::bench::code {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "code index generator: %s\n", what.c_str());
  std::exit(1);
}

// A SplitMix64 generator: the state grows by a constant and the output is a mix of it, so any seed
// works, zero included. Every draw moves the state, so a draw that is added, dropped or moved
// changes all that is generated after it.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // `n` must not be zero, as it is the divisor; callers pass the size of a list that has entries.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1. So p = 0 is
  // never true and p = 1 is always true.
  bool chance(double p) { return static_cast<double>(next() >> 11) / 9007199254740992.0 < p; }
  // A count with mean `mean`: its floor, plus one with the fraction's chance.
  std::size_t about(double mean) {
    const auto whole = static_cast<std::size_t>(mean);
    // A mean of 0.3 gives 0 or 1, with 1 in three cases of ten. A whole mean such as 2.0 leaves
    // the fraction 0 and gives exactly 2, though it still uses up a draw.
    return whole + (chance(mean - static_cast<double>(whole)) ? 1 : 0);
  }
};

// The words go into JSON unescaped and through camel, so they must stay lower-case ASCII letters.
// The size has to match the entries: with too few, the rest would be empty words and names could
// come out empty.
constexpr std::array<std::string_view, 96> kWords = {
    "parse",   "token",   "span",    "expr",    "visit",    "walk",    "infer",   "resolve", "lower",   "type",
    "def",     "hir",     "ast",     "syntax",  "node",     "item",    "module",  "scope",   "name",    "path",
    "config",  "error",   "diag",    "query",   "db",       "cache",   "file",    "source",  "range",   "text",
    "edit",    "assist",  "complete", "hover",  "ref",      "body",    "pat",     "stmt",    "block",   "macro",
    "expand",  "lexer",   "build",   "check",   "emit",     "format",  "render",  "write",   "read",    "load",
    "store",   "field",   "variant", "trait",   "generic",  "param",   "arg",     "bound",   "lifetime", "const",
    "impl",    "method",  "call",    "closure", "capture",  "borrow",  "move",    "drop",    "layout",  "target",
    "crate",   "package", "workspace", "manifest", "feature", "cfg",   "attr",    "doc",     "comment", "label",
    "signature", "hash",  "index",   "map",     "set",      "list",    "tree",    "graph",   "edge",    "vertex",
    "state",   "event",   "handle",  "request", "response", "session"};

constexpr std::array<std::string_view, 12> kMethodNames = {"new",  "from", "default", "fmt",   "len",   "get",
                                                           "iter", "into", "clone",   "build", "is_empty", "with"};

constexpr std::array<std::string_view, 16> kStdTraits = {
    "Display", "Debug", "Clone", "Default", "From", "Iterator", "PartialEq", "Eq",
    "Hash",    "Ord",   "Drop",  "Deref",   "AsRef", "Borrow",  "Error",     "FromStr"};
constexpr std::array<std::string_view, 12> kStdTypes = {"String", "Vec", "HashMap", "Option", "Result", "Arc",
                                                        "Rc",     "Box", "BTreeMap", "PathBuf", "Cow",  "HashSet"};

std::string camel(std::string_view w) {
  std::string s(w);
  // Expects a first letter from a to z; the shift would turn other characters into something else.
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string snake_name(Rng& r) {
  std::string s(kWords[r.below(kWords.size())]);
  // The count is drawn once, at the start of the loop: 0 to 2 more words, so a name has one to
  // three parts. Names are not checked against earlier ones and can repeat.
  for (std::size_t n = r.below(3); n > 0; --n) (s += '_') += kWords[r.below(kWords.size())];
  return s;
}

std::string camel_name(Rng& r) {
  std::string s = camel(kWords[r.below(kWords.size())]);
  // One or two more words, so a type name has at least two parts, such as "ParseToken".
  for (std::size_t n = 1 + r.below(2); n > 0; --n) s += camel(kWords[r.below(kWords.size())]);
  return s;
}

std::string sentence(Rng& r) {
  std::string s = camel(kWords[r.below(kWords.size())]);
  // Gives 7 to 18 words in all, counting the capitalised first one.
  for (std::size_t n = 6 + r.below(12); n > 0; --n) (s += ' ') += kWords[r.below(kWords.size())];
  return s + ".";
}

// A JSON string of ASCII text without quotes, backslashes or controls.
std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string span_json(const std::string& file, std::size_t line, std::size_t lines) {
  return R"({"begin":[)" + std::to_string(line) + ",5],\"end\":[" + std::to_string(line + lines) + ",6],\"file\":" +
         q(file) + "}";
}

class Writer {
 public:
  Writer(const fs::path& path, std::string workspace, std::uint64_t seed)
      : workspace_(std::move(workspace)), rng_{seed} {
    // An earlier store at this path is deleted, so the schema below meets an empty database.
    fs::remove(path);
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("open " + path.string());
    // Trades crash safety for speed: without a journal or syncing, a run that is cut short can
    // leave a broken file. The negative cache size counts KiB, so this is 256 MiB.
    exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;");
    exec(std::string(velmora::hypergraph_core::hypergraph_schema_sql()));
    // All rows go into one transaction, which the destructor commits. The statements are prepared
    // after the schema has run, since SQLite checks the table names at that point.
    exec("BEGIN");
    node_ = prepare(
        "INSERT INTO nodes (id, workspace_id, kind, schema_version, attrs, i18n, content_hash, created_at, "
        "created_by) VALUES (?1, ?2, ?3, '1.0', ?4, '{}', ?5, ?6, ?7)");
    edge_ = prepare(
        "INSERT INTO edges (id, workspace_id, kind, schema_version, source, attrs, content_hash, created_at, "
        "created_by) VALUES (?1, ?2, ?3, '1.0', ?4, ?5, ?6, ?7, ?8)");
    target_ = prepare("INSERT INTO edge_targets (edge_id, target_id, target_index) VALUES (?1, ?2, ?3)");
    // One id, drawn before the first row, stands as created_by in each node and edge.
    principal_ = id_text();
  }
  ~Writer() {
    // The order matters: statements are finalized so that the close can succeed, and the commit
    // comes before the journal mode, which SQLite won't change inside a transaction. Nothing is
    // committed until this runs, so readers must wait until the Writer is gone.
    sqlite3_finalize(node_);
    sqlite3_finalize(edge_);
    sqlite3_finalize(target_);
    exec("COMMIT");
    // Left in the rollback-journal mode a file SQLite creates has.
    exec("PRAGMA journal_mode=DELETE");
    sqlite3_close(db_);
  }

  // Writes one row and returns its new id, which callers need for the edges that touch the node.
  // `attrs` must already be valid JSON, as it is stored unread.
  std::string node(std::string_view kind, const std::string& attrs) {
    std::string id = id_text();
    bind(node_, 1, id);
    bind(node_, 2, workspace_);
    bind(node_, 3, kind);
    bind(node_, 4, attrs);
    const std::string hash = hash_text();
    bind(node_, 5, hash);
    // The time rises by one with each row, so it follows the order of insertion, which the ids do
    // not.
    sqlite3_bind_int64(node_, 6, 1700000000000LL + static_cast<std::int64_t>(nodes_));
    bind(node_, 7, principal_);
    step(node_);
    ++nodes_;
    return id;
  }

  // One edge row, then one edge_targets row per target, numbered from 0 in the order given.
  // impl_block depends on that order: its type is target 0 and its trait target 1. The edge count
  // rises by one however many targets there are.
  void edge(std::string_view kind, const std::string& source, const std::vector<std::string>& targets,
            const std::string& attrs = "{}") {
    const std::string id = id_text();
    bind(edge_, 1, id);
    bind(edge_, 2, workspace_);
    bind(edge_, 3, kind);
    bind(edge_, 4, source);
    bind(edge_, 5, attrs);
    const std::string hash = hash_text();
    bind(edge_, 6, hash);
    sqlite3_bind_int64(edge_, 7, 1700000000000LL + static_cast<std::int64_t>(edges_));
    bind(edge_, 8, principal_);
    step(edge_);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      bind(target_, 1, id);
      bind(target_, 2, targets[i]);
      sqlite3_bind_int64(target_, 3, static_cast<std::int64_t>(i));
      step(target_);
    }
    ++edges_;
  }

  Rng& rng() { return rng_; }
  [[nodiscard]] std::size_t nodes() const { return nodes_; }
  [[nodiscard]] std::size_t edges() const { return edges_; }

 private:
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
      fail(sql.substr(0, 40) + ": " + (err ? err : "?"));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db_));
    return s;
  }
  static void bind(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) fail(sqlite3_errmsg(db_));
    // The reset lets the same statement be bound and run again for the next row.
    sqlite3_reset(s);
  }
  // Hash-derived, as the indexer's ids are: id order is not row order.
  std::string id_text() {
    // Packs three fields into 128 bits: a base plus 24 random bits at the top, then 16 random
    // bits, then 64. That makes 104 random bits, and no check for duplicates is made. Edges take
    // their ids from here as well.
    const velmora::hypergraph_core::u128 v = (static_cast<velmora::hypergraph_core::u128>(0x018BCFE5680ULL + (rng_.next() >> 40)) << 80) |
                                    (static_cast<velmora::hypergraph_core::u128>(rng_.next() & 0xFFFF) << 64) | rng_.next();
    return velmora::hypergraph_core::NodeId::from_u128(v).to_string();
  }
  std::string hash_text() {
    static const char* hex = "0123456789abcdef";
    std::string h(64, '0');
    for (int i = 0; i < 64; i += 16) {
      // Each draw fills 16 hex digits, lowest four bits first, so four draws make the 64. The
      // digits are random and not computed from the row's content.
      std::uint64_t v = rng_.next();
      for (int j = 0; j < 16; ++j, v >>= 4) h[i + j] = hex[v & 15];
    }
    return h;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* node_ = nullptr;
  sqlite3_stmt* edge_ = nullptr;
  sqlite3_stmt* target_ = nullptr;
  std::string workspace_;
  std::string principal_;
  Rng rng_;
  std::size_t nodes_ = 0, edges_ = 0;
};

// What later code needs of a node already written: the id for edges, the name for signatures and
// impl names.
struct Item {
  std::string id;
  std::string name;
};

// One crate after the other, module by module, until the node budget is spent.
class Workspace {
 public:
  Workspace(Writer& w, std::size_t budget) : w_(w), r_(w.rng()), budget_(budget) {}

  GeneratedIndex run() {
    GeneratedIndex out;
    // The budget is tested between crates, and in crate() between modules, but not inside a
    // module, so the store ends up somewhat over it. A budget of 10 gives 29 nodes: the first
    // crate's own, 16 traits and 12 types, and then no module.
    for (std::size_t c = 0; w_.nodes() < budget_; ++c) crate(c);
    out.nodes = w_.nodes();
    out.edges = w_.edges();
    out.semantic_documents = semantic_;
    return out;
  }

 private:
  std::string code_attrs(const std::string& path, const std::string& name, const std::string& signature,
                         std::size_t lines) {
    std::string a = "{\"canonical_path\":" + q(path) + ",\"crate\":" + q(crate_) + ",\"name\":" + q(name);
    // Without a signature the key is left out altogether, so a reader gets NULL for it and not an
    // empty text.
    if (!signature.empty()) a += ",\"signature_summary\":" + q(signature);
    a += ",\"span\":" + span_json(file_, line_, lines) + ",\"visibility\":\"pub\"}";
    line_ += lines + 2;
    return a;
  }

  // A code item of `kind` under `module`, with a doc block now and then.
  Item item(std::string_view kind, const std::string& parent_edge_kind, const std::string& parent,
            const std::string& name, const std::string& signature, std::size_t lines, double doc_chance) {
    // The path is the module's path plus the name, also for fields and methods, whose parent shows
    // only in the edge. module_path_, crate_, file_ and line_ must therefore be set before the
    // first call.
    Item it{w_.node(kind, code_attrs(module_path_ + "::" + name, name, signature, lines)), name};
    // The kinds that generate_semantic_index selects. If the two lists differ, semantic_documents
    // no longer matches the number of vectors in the index.
    if (kind == "velmora.code.fn" || kind == "velmora.code.struct" || kind == "velmora.code.enum" ||
        kind == "velmora.code.union" || kind == "velmora.code.trait" || kind == "velmora.code.type_alias" ||
        kind == "velmora.code.constant" || kind == "velmora.code.static" || kind == "velmora.code.macro" ||
        kind == "velmora.code.impl")
      ++semantic_;
    w_.edge(parent_edge_kind, parent, {it.id});
    if (r_.chance(doc_chance)) doc(it.id);
    return it;
  }

  // Writes one to four sentences as a node of their own and ties it to `owner`. About one doc in a
  // hundred also cites a key such as "parse1990", which then appears in the text, in a cite_ref
  // node and on the cites edge; the three must agree.
  void doc(const std::string& owner) {
    std::string text;
    for (std::size_t n = 1 + r_.below(4); n > 0; --n) text += (text.empty() ? "" : " ") + sentence(r_);
    const bool cites = r_.chance(0.01);
    std::string key;
    if (cites) {
      key = std::string(kWords[r_.below(kWords.size())]) + std::to_string(1990 + r_.below(35));
      text += " See [@" + key + "].";
    }
    const std::string d =
        w_.node("velmora.code.doc_block", "{\"span\":" + span_json(file_, line_, 2) + ",\"text\":" + q(text) + "}");
    w_.edge("velmora.code.has_doc", owner, {d});
    if (cites) {
      const std::string c = w_.node("velmora.code.cite_ref", "{\"key\":" + q(key) + ",\"span\":" +
                                                                 span_json(file_, line_, 0) + "}");
      w_.edge("velmora.code.cites", owner, {c}, "{\"cite_key\":" + q(key) + "}");
    }
  }

  // Needs a non-empty types_, which crate() ensures by adding the std types before any module. The
  // reference goes stale when types_ grows, so use or copy it at once.
  const Item& some_type() { return types_[r_.below(types_.size())]; }

  void impl_block(const Item& ty, const Item* trait) {
    // Gives "impl Clone for ParseToken" with a trait and "impl ParseToken" without. No signature
    // is passed for the impl, so this name is the text that describes it.
    const std::string name = trait ? "impl " + trait->name + " for " + ty.name : "impl " + ty.name;
    Item im = item("velmora.code.impl", "velmora.code.contains", module_, name, "", 10, 0.1);
    std::vector<std::string> targets{ty.id};
    if (trait) targets.push_back(trait->id);
    // The link is stored in both directions, from the impl to its type and trait, and from the
    // type back to the impl. The trait gets its way back in only about half the cases, so some
    // impls are found from a trait by impls_for alone.
    w_.edge("velmora.code.impls_for", im.id, targets);
    w_.edge("velmora.code.has_impl", ty.id, {im.id});
    if (trait && r_.chance(0.5)) w_.edge("velmora.code.has_impl", trait->id, {im.id});
    // A trait impl gets one method, an impl without a trait one to five.
    const std::size_t methods = trait ? 1 : 1 + r_.below(5);
    for (std::size_t m = 0; m < methods; ++m) {
      // Four methods in ten take a name from the short common list, so a name like "new" turns up
      // many times across the store.
      const std::string mname = r_.chance(0.4) ? std::string(kMethodNames[r_.below(kMethodNames.size())])
                                               : snake_name(r_);
      Item f = item("velmora.code.fn", "velmora.code.owns", im.id, mname,
                    "pub fn " + mname + "(&self) -> " + ty.name, 6, 0.45);
      references(f);
    }
  }

  void references(const Item& from) {
    if (types_.empty()) return;
    std::vector<std::string> targets{some_type().id};
    // The second type is drawn without regard to the first, so both targets may be the same node.
    if (r_.chance(0.3)) targets.push_back(some_type().id);
    w_.edge("velmora.code.references", from.id, targets);
  }

  // Sets the current path, file, line and module id, which item, code_attrs and doc read, and then
  // adds the contents. Module 0 is the crate root: its path is the crate name alone and its file
  // lib.rs. The others hang directly under the crate, not under each other.
  void module(std::size_t m, const std::string& parent) {
    const std::string name = m == 0 ? "lib" : snake_name(r_);
    module_path_ = crate_ + (m == 0 ? "" : "::" + name);
    file_ = "crates/" + crate_ + "/src/" + (m == 0 ? "lib" : name) + ".rs";
    line_ = 1;
    Item mod{w_.node("velmora.code.module", code_attrs(module_path_, name, "", 0)), name};
    w_.edge("velmora.code.contains", parent, {mod.id});
    if (r_.chance(0.5)) doc(mod.id);
    // Set only now because the id exists once the node is written; the items below use it as their
    // parent.
    module_ = mod.id;

    // The mean is whole, so each module has exactly two structs, and each struct exactly three
    // fields.
    for (std::size_t i = r_.about(2.0); i > 0; --i) {
      const std::string n = camel_name(r_);
      Item s = item("velmora.code.struct", "velmora.code.contains", module_, n, "pub struct " + n, 8, 0.6);
      for (std::size_t f = r_.about(3.0); f > 0; --f) {
        const std::string fname = snake_name(r_);
        item("velmora.code.field", "velmora.code.owns", s.id, fname, "pub " + fname + ": " + some_type().name, 1,
             0.1);
      }
      // Added after the fields and before the impls: a struct's fields can't name the struct
      // itself, while its methods can refer to it.
      types_.push_back(s);
      impl_block(s, nullptr);
      // Passes a pointer into traits_, so impl_block and what it calls must not add to that list.
      if (r_.chance(0.5)) impl_block(s, &traits_[r_.below(traits_.size())]);
    }
    for (std::size_t i = r_.about(0.6); i > 0; --i) {
      const std::string n = camel_name(r_);
      Item e = item("velmora.code.enum", "velmora.code.contains", module_, n, "pub enum " + n, 10, 0.6);
      for (std::size_t v = r_.about(4.0); v > 0; --v)
        item("velmora.code.variant", "velmora.code.owns", e.id, camel_name(r_), "", 1, 0.05);
      types_.push_back(e);
      if (r_.chance(0.3)) impl_block(e, &traits_[r_.below(traits_.size())]);
    }
    for (std::size_t i = r_.about(0.3); i > 0; --i) {
      const std::string n = camel_name(r_);
      Item t = item("velmora.code.trait", "velmora.code.contains", module_, n, "pub trait " + n, 12, 0.7);
      item("velmora.code.assoc_type", "velmora.code.owns", t.id, "Output", "type Output", 1, 0.1);
      if (r_.chance(0.2)) item("velmora.code.assoc_const", "velmora.code.owns", t.id, "ID", "const ID: u32", 1, 0.1);
      for (std::size_t f = 2; f > 0; --f) {
        const std::string fname = snake_name(r_);
        item("velmora.code.fn", "velmora.code.owns", t.id, fname, "fn " + fname + "(&self)", 1, 0.5);
      }
      // A new trait joins both lists, so later code can implement it and also name it where a type
      // stands.
      traits_.push_back(t);
      types_.push_back(t);
    }
    for (std::size_t i = r_.about(5.0); i > 0; --i) {
      const std::string n = snake_name(r_);
      Item f = item("velmora.code.fn", "velmora.code.contains", module_, n,
                    "pub fn " + n + "(input: &" + some_type().name + ") -> Result<" + some_type().name + ">", 20, 0.45);
      references(f);
    }
    struct Misc {
      std::string_view kind;
      double mean;
      const char* sig;
    };
    // The rarer kinds, each with its mean number per module: 0.005 is one trait alias in about 200
    // modules. The signature text ends in a space because the name is added right behind it.
    for (const Misc& k : {Misc{"velmora.code.type_alias", 0.3, "pub type "}, Misc{"velmora.code.constant", 0.5, "pub const "},
                          Misc{"velmora.code.static", 0.08, "pub static "}, Misc{"velmora.code.macro", 0.15, "macro_rules! "},
                          Misc{"velmora.code.union", 0.01, "pub union "}, Misc{"velmora.code.proc_macro", 0.01, "#[proc_macro] "},
                          Misc{"velmora.code.trait_alias", 0.005, "pub trait "}}) {
      for (std::size_t i = r_.about(k.mean); i > 0; --i) {
        const std::string n = k.kind == "velmora.code.constant" || k.kind == "velmora.code.static"
                                  ? [&] {
                                      std::string s = snake_name(r_);
                                      // Constants and statics get upper-case names, so
                                      // "parse_token" becomes "PARSE_TOKEN"; underscores stay as
                                      // they are.
                                      for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
                                      return s;
                                    }()
                                  : (k.kind == "velmora.code.macro" ? snake_name(r_) : camel_name(r_));
        item(k.kind, "velmora.code.contains", module_, n, std::string(k.sig) + n, 2, 0.4);
      }
    }
    if (r_.chance(0.02) && types_.size() > 1) w_.edge("velmora.code.same_decl", some_type().id, {some_type().id});
  }

  void crate(std::size_t c) {
    // Each crate's name is unique: the first word differs for the first 96, and from then on the
    // number is added. Crate 1 is "token_resolve", from words 1 and 7; crate 96 is
    // "parse_token96", from word 0 and word (1 + 672) % 96 = 1.
    crate_ = std::string(kWords[c % kWords.size()]) + "_" + std::string(kWords[(c / kWords.size() + 7 * c) % kWords.size()]) +
             (c >= kWords.size() ? std::to_string(c) : "");
    const std::string id = w_.node("velmora.code.crate", "{\"manifest_path\":" + q("/ws/crates/" + crate_ + "/Cargo.toml") +
                                                             ",\"name\":" + q(crate_) + ",\"version\":" +
                                                             q("0." + std::to_string(c % 40) + ".1") + "}");
    // The std items this crate's impls and signatures name, each crate
    // recording its own external declarations, as rustdoc JSON does.
    types_.clear();
    // Clearing both lists keeps signatures, impls and references inside one crate. They are filled
    // again below before the first module, which draws from both.
    traits_.clear();
    file_ = "";
    for (auto t : kStdTraits)
      traits_.push_back({w_.node("velmora.code.external_decl", "{\"canonical_path\":" + q("core::" + std::string(t)) +
                                                                   ",\"crate\":\"core\",\"name\":" + q(t) + "}"),
                         std::string(t)});
    for (auto t : kStdTypes)
      types_.push_back({w_.node("velmora.code.external_decl", "{\"canonical_path\":" + q("std::" + std::string(t)) +
                                                                  ",\"crate\":\"std\",\"name\":" + q(t) + "}"),
                        std::string(t)});
    // 40 to 119 modules, fewer when the node budget runs out first.
    const std::size_t modules = 40 + r_.below(80);
    for (std::size_t m = 0; m < modules && w_.nodes() < budget_; ++m) module(m, id);
  }

  Writer& w_;
  // The Writer's own generator, by reference, so ids and content come from one sequence. The
  // Writer must outlive this object.
  Rng& r_;
  std::size_t budget_;
  std::string crate_, module_path_, module_, file_;
  std::size_t line_ = 1;
  std::vector<Item> types_, traits_;
  std::size_t semantic_ = 0;
};

}  // namespace

GeneratedIndex generate_code_index(const fs::path& dir, const std::string& workspace, std::size_t nodes,
                                   std::uint64_t seed) {
  fs::create_directories(dir);
  GeneratedIndex out;
  {
    // The inner block destroys the Writer, and so commits and closes the store, before the
    // function returns and others open it.
    Writer w(dir / "store.sqlite", workspace, seed);
    out = Workspace(w, nodes).run();
  }
  std::ofstream(dir / "workspace_id.txt") << workspace << "\n";
  return out;
}

// Makes plain symbol nodes without any edges, and takes the path of the store file itself, not of
// a directory. The symbol count is exact here, unlike the node budget of generate_code_index.
void generate_symbol_store(const fs::path& path, const std::string& workspace, std::size_t symbols,
                           std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  Writer w(path, workspace, seed);
  Rng& r = w.rng();
  static constexpr std::array<std::string_view, 4> kLangs = {"python", "cpp", "rust", "typescript"};
  static constexpr std::array<std::string_view, 4> kSyntax = {"function_definition", "class_definition",
                                                               "method_definition", "struct_item"};
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::string name = r.chance(0.5) ? snake_name(r) : camel_name(r);
    const std::string file = "src/" + std::string(kWords[r.below(kWords.size())]) + "/" +
                             std::string(kWords[r.below(kWords.size())]) + ".py";
    // The literal 4s are the sizes of the two lists above and must change with them. symbol_id
    // comes from the loop counter and is unique in the store, which the name need not be.
    w.node("velmora.code.symbol", "{\"file\":" + q(file) + ",\"lang\":" + q(kLangs[i % 4]) + ",\"line\":" +
                                      std::to_string(1 + r.below(4000)) + ",\"name\":" + q(name) + ",\"symbol_id\":" +
                                      q("sym:" + std::to_string(i)) + ",\"syntax_type\":" + q(kSyntax[r.below(4)]) +
                                      ",\"tier\":" + std::to_string(1 + r.below(3)) + "}");
  }
}

// Gives every item of the chosen kinds a random vector, so neighbours in a search say nothing
// about the code; only size and shape are realistic.
void generate_semantic_index(const fs::path& dir, const std::string& model_name) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "store.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("open the store for the semantic index");
  sqlite3_stmt* s = nullptr;
  const char* sql =
      "SELECT id FROM nodes WHERE kind IN ('velmora.code.fn','velmora.code.struct','velmora.code.enum',"
      "'velmora.code.union','velmora.code.trait','velmora.code.type_alias','velmora.code.constant',"
      "'velmora.code.static','velmora.code.macro','velmora.code.impl') AND json_extract(attrs, '$.name') <> ''";
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  const fs::path base = dir / "code_dense.sqlite";
  // Removed before the index is opened, so vectors of an earlier run can't mix with the new ones.
  // fs::remove accepts a file that isn't there.
  fs::remove(dir / "code_dense.tvim");
  fs::remove(dir / "code_dense.idmap.json");
  auto index = retrieval::open_dense_index(base);
  if (!index) fail("open the dense index: " + index.error().message());
  // A fixed seed apart from the store's: the n-th row read gets the same vector whatever seed made
  // the store.
  Rng r{99};
  std::vector<float> v(384);
  std::uint64_t count = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    double norm = 0;
    for (float& x : v) {
      x = static_cast<float>(static_cast<double>(r.next() >> 11) / 9007199254740992.0 - 0.5);
      norm += static_cast<double>(x) * x;
    }
    // Scales the vector to length 1. The values lie between -0.5 and 0.5, so 384 squares add up to
    // about 32 and each value is divided by roughly 5.7.
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    const char* id = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    // `id` points into SQLite's memory and holds only until the next step, so it is used within
    // the same round.
    if (auto ok = retrieval::dense_insert(*index, id, v); !ok) fail(ok.error().message());
    ++count;
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  if (auto ok = retrieval::save_dense_index(*index); !ok) fail(ok.error().message());
  // The count is of vectors inserted, and it is written only after the index itself has been
  // saved.
  std::ofstream(dir / "code_dense.meta.json")
      << rust_indexer::encode_index_meta(rust_indexer::IndexMeta{model_name, count});
}

// Built from the word lists above, in the case the names use: "parse" and "visit_expr" match
// snake-case names, "Config" and "Span" camel-case ones, and "new" is a common method name.
// Dropping such a word from its list would leave its search with few hits or none.
std::vector<std::string> common_name_parts() { return {"parse", "Config", "new", "visit_expr", "Span", "resolve"}; }

// Picks full struct names from rows spread over the store, those whose rowid leaves 5 when divided
// by 97, such as 102 and 199. A small store can give fewer than `count`, or none, so callers must
// go by the size of the result.
std::vector<std::string> rare_names(const fs::path& dir, std::size_t count) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "store.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("open the store for its names");
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT json_extract(attrs, '$.name') FROM nodes WHERE kind = 'velmora.code.struct' "
                         "AND rowid % 97 = 5 LIMIT ?1",
                         -1, &s, nullptr) != SQLITE_OK)
    fail(sqlite3_errmsg(db));
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(count));
  std::vector<std::string> out;
  while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

}  // namespace velmora::bench::code
