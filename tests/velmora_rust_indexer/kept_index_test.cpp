// The tables kept of a code index between calls: their answers against the
// store read one call at a time, and their freshness when another process
// writes, when rows do not convert, and when the file is replaced
// (kept_changes_test.cpp runs every change of a sibling program).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <tuple>

#include "support.hpp"
#include "velmora_rust_indexer/code_kinds.hpp"
#include "velmora_rust_indexer/code_symbols.hpp"
#include "velmora_rust_indexer/internal/exact_queries.hpp"
#include "velmora_rust_indexer/queries.hpp"
#include "velmora_rust_indexer/semantic.hpp"
#include "velmora_sqlite/connection.hpp"

namespace velmora::rust_indexer {
namespace {

using namespace testing;
using velmora::hypergraph_core::HypergraphStore;
using velmora::hypergraph_core::Node;
using nlohmann::json;

// The symbol query as the whole-kind reads answer it.
std::expected<std::vector<SymbolHit>, std::string> symbols_read_whole(const CodeIndexStore& s, std::string_view query) {
  // Hits pile up kind by kind, in the order of DEFAULT_SYMBOL_KINDS and, within a kind, in the
  // order the store returns its nodes. That order decides ties in the sort below.
  std::vector<SymbolHit> hits;
  for (auto kind : DEFAULT_SYMBOL_KINDS) {
    auto nodes = (*s.store())->nodes_by_kind(s.workspace_id, *velmora::hypergraph_core::SchemaKind::make(std::string(kind)));
    // One unreadable kind fails the whole query, with no partial list. The store's error goes
    // through IndexerError first, so its text can equal the one the tested query reports.
    if (!nodes) return std::unexpected(IndexerError::substrate(nodes.error()).message());
    for (const auto& n : *nodes) {
      auto name = code_node_name(n.attrs);
      if (!code_name_matches(name, query)) continue;
      auto loc = read_code_location(n.attrs);
      hits.push_back({n.id.to_string(), std::string(kind), name, loc.file, loc.line});
    }
  }
  // The sort must be stable: two functions both named "parse" tie on name and kind and have to
  // stay in store order, because the tests compare the lists element by element.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SymbolHit& a, const SymbolHit& b) { return std::tie(a.name, a.kind) < std::tie(b.name, b.kind); });
  return hits;
}

// The cites query as the edge and node reads answer it.
std::expected<std::vector<CiteHit>, std::string> cites_read_whole(const CodeIndexStore& s, std::string_view target) {
  auto edges = (*s.store())->edges_by_kind(s.workspace_id, *velmora::hypergraph_core::SchemaKind::make("velmora.code.cites"));
  if (!edges) return std::unexpected(IndexerError::substrate(edges.error()).message());
  std::vector<CiteHit> rows;
  for (const auto& e : *edges) {
    auto source = (*s.store())->get_node(e.source);
    if (!source) return std::unexpected(IndexerError::substrate(source.error()).message());
    // An edge whose source node is not stored is passed over without an error; write_mixed_index
    // gives about one cites edge in eight such a source.
    if (!*source) continue;
    auto name = code_node_name((*source)->attrs);
    if (!code_name_matches(name, target)) continue;
    // The key stays empty when cite_key is absent or is not a string, so an edge with {"cite_key":
    // 3} still yields a row, and that row sorts before keyed rows of the same citing name.
    std::string key;
    if (e.attrs.is_object() && e.attrs.contains("cite_key") && e.attrs["cite_key"].is_string())
      key = e.attrs["cite_key"].get<std::string>();
    auto loc = read_code_location((*source)->attrs);
    rows.push_back({key, name, (*source)->kind.str(), loc.file, loc.line, false, std::nullopt});
  }
  // Rows equal in both citing name and key keep the order of edges_by_kind, which the tested query
  // has to reproduce.
  std::stable_sort(rows.begin(), rows.end(), [](const CiteHit& a, const CiteHit& b) {
    return std::tie(a.citing_name, a.cite_key) < std::tie(b.citing_name, b.cite_key);
  });
  return rows;
}

// Replaces the error object by its message, so that two results compare with ==. Two failures are
// equal only if their messages match, and a failure never equals a success, so one assertion
// covers both outcomes.
template <class T>
std::expected<T, std::string> texts(std::expected<T, IndexerError> r) {
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// Runs `sql` on a store through a connection of its own, as a writer other
// than ours may (our store refuses updates of its rows).
void exec_sql_on(const fs::path& store, const std::string& sql) {
  // ASSERT_ returns from this helper only. When the open or the SQL fails, the test is marked as
  // failed but its caller carries on with the next line.
  auto db = sqlite::Connection::open(store, {});
  ASSERT_TRUE(db) << db.error().message();
  // The triggers are dropped for good in that file, not just for this connection. IF EXISTS lets
  // later calls on the same store pass, and the drops come first because the updates in `sql`
  // would be refused while the triggers stand.
  auto ok = db->exec(
      "DROP TRIGGER IF EXISTS nodes_no_update; DROP TRIGGER IF EXISTS edges_no_update; "
      "DROP TRIGGER IF EXISTS edge_targets_no_update; " +
      sql);
  ASSERT_TRUE(ok) << ok.error().message();
}

// Runs `write` in a child process, which exits once it is done.
void in_child_process(const std::function<bool()>& write) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it neither runs the parent's exit handlers nor flushes
  // the output buffers it inherited. Its only report is the exit status, so `write` must return
  // false on failure; an assertion failing inside it would not reach the parent's test result.
  if (child == 0) ::_exit(write() ? 0 : 1);
  int status = 0;
  // Waiting here guarantees that the write is finished before the caller's next query. A child
  // killed by a signal fails the WIFEXITED check below.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class KeptIndexTest : public CodeIndexFixture {
 protected:
  void SetUp() override {
    CodeIndexFixture::SetUp();
    create_index();
  }

  // Ids in no particular order, so no read can lean on creation order.
  void random_ids() {
    // Two 64-bit draws form one 128-bit number, and the shift by two keeps it below 2^126. Calling
    // this before each new node or edge makes its id unrelated to the previous one.
    id_base_ = (velmora::hypergraph_core::u128{rng_()} << 64 | rng_()) >> 2;
    id_count_ = 0;
  }

  // Items, impls both ways, references (repeated, several targets, missing
  // and foreign targets), cites and doc blocks, names drawn from a few words.
  void write_mixed_index() {
    // The words cover an empty name, names differing in case, a quote that JSON has to escape, and
    // one word holding both an e with a combining accent and a precomposed accented e.
    const std::vector<std::string> words = {"parse", "Parser", "Span", "new", "a", "", "e\xcc\x81t\xc3\xa9", "q\"uote"};
    const std::vector<std::string> kinds = {"velmora.code.fn",     "velmora.code.struct", "velmora.code.enum",
                                            "velmora.code.trait",  "velmora.code.impl",   "velmora.code.macro",
                                            "velmora.code.module", "velmora.code.const",  "velmora.code.type_alias",
                                            "velmora.code.external_decl"};
    // Gives an index from 0 to n - 1. n must not be zero, so the vectors it indexes have to be
    // filled before edges are drawn from them; of 240 nodes about 24 are impls.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng_() % n); };
    std::vector<NodeId> all, impls, types, docs;
    for (int i = 0; i < 240; ++i) {
      random_ids();
      const auto& kind = kinds[pick(kinds.size())];
      NodeId id;
      // Three draws in eight make irregular attributes: a name that is a number, a span with line
      // -1 and no name at all, and a source_span in place of span. The other five make ordinary
      // items.
      switch (pick(8)) {
        case 0: id = add_node(kind, {{"name", 7}}); break;
        case 1: id = add_node(kind, {{"span", {{"file", "src/x.rs"}, {"begin", {-1, 0}}}}}); break;
        case 2: id = add_node(kind, {{"name", words[pick(words.size())]}, {"source_span", {{"file", "b.rs"}, {"begin", {9}}}}}); break;
        // Half of these names get the suffix, so the empty word can become "_x", which is also one
        // of the queries asked later.
        default: id = item(kind, words[pick(words.size())] + (pick(2) ? "" : "_x"), "src/m" + std::to_string(pick(5)) + ".rs", static_cast<int>(pick(900)));
      }
      // Every node also goes into `all`, so references, cites and docs can touch impls and other
      // items alike, while impl edges need the two groups apart.
      all.push_back(id);
      (kind == "velmora.code.impl" ? impls : types).push_back(id);
    }
    for (int i = 0; i < 30; ++i) {
      random_ids();
      docs.push_back(add_node("velmora.code.doc_block", {{"text", "docs " + std::to_string(i)}}));
    }
    random_ids();
    // This node has a name that the queries look for but belongs to another workspace, so a read
    // that forgets the workspace can show up as a wrong answer. `missing` is an id that no node is
    // ever stored under.
    const NodeId foreign = add_node("velmora.code.fn", {{"name", "parse"}}, WorkspaceId::mint());
    const NodeId missing = NodeId::mint();
    for (int i = 0; i < 200; ++i) {
      random_ids();
      const NodeId impl = impls[pick(impls.size())], ty = types[pick(types.size())];
      // The same relation is written from either end: impls_for runs from impl to type, has_impl
      // from type to impl. A pair may be drawn more than once or in both directions.
      if (pick(2)) add_edge("velmora.code.impls_for", impl, {ty});
      else add_edge("velmora.code.has_impl", ty, {impl});
    }
    for (int i = 0; i < 400; ++i) {
      random_ids();
      const NodeId src = all[pick(all.size())];
      std::vector<NodeId> targets = {all[pick(all.size())]};
      // The two draws are independent, so an edge has one to three targets. With A drawn first,
      // the longest list is A, then the foreign or missing id, then A again.
      if (pick(4) == 0) targets.push_back(pick(2) ? foreign : missing);
      if (pick(4) == 0) targets.push_back(targets.front());
      add_edge("velmora.code.references", src, targets);
    }
    for (int i = 0; i < 40; ++i) {
      random_ids();
      // Two edges in three get a string key from key0 to key5; the rest get the number 3, which
      // cites_read_whole turns into an empty key.
      json attrs = pick(3) ? json{{"cite_key", "key" + std::to_string(pick(6))}} : json{{"cite_key", 3}};
      add_edge("velmora.code.cites", pick(8) ? all[pick(all.size())] : missing, {docs[pick(docs.size())]}, attrs);
    }
    for (int i = 0; i < 60; ++i) {
      random_ids();
      add_edge("velmora.code.has_doc", all[pick(all.size())], {pick(9) ? docs[pick(docs.size())] : missing});
    }
  }

  // Every query of every tool, kept index against the reads one at a time.
  void expect_answers_as_read_whole(const std::string& note) {
    SCOPED_TRACE(note);
    // One opened store serves all the queries below, so later ones can be answered from tables
    // that earlier ones built. Opening it here, and not in the caller, makes each round start
    // after the latest SQL change.
    auto s = open();
    for (std::string q : {"", "a", "par", "Parse", "Span", "new", "_x", "\xc3\xa9", "\"", "zzz"}) {
      SCOPED_TRACE("query " + q);
      EXPECT_EQ(texts(find_code_symbols(s, q, std::nullopt)), symbols_read_whole(s, q));
      EXPECT_EQ(texts(find_code_impls(s, q)), texts(internal::find_code_impls_exact(s, q)));
      EXPECT_EQ(texts(find_code_references(s, q)), texts(internal::find_code_references_exact(s, q)));
      EXPECT_EQ(texts(find_code_cites(s, q)), cites_read_whole(s, q));
      // The limited query must return the head of the fully sorted list, not just any three
      // matches.
      auto first = first_code_symbols(s, q, std::nullopt, 3);
      auto whole = symbols_read_whole(s, q);
      ASSERT_TRUE(first && whole);
      // The minimum keeps resize from growing a short list: with one match, a plain resize to 3
      // would add two blank hits and the comparison would fail.
      whole->resize(std::min<std::size_t>(whole->size(), 3));
      EXPECT_EQ(*first, *whole);
    }
    EXPECT_EQ(texts(collect_code_documents(s)), texts(internal::collect_code_documents_exact(s)));
    auto docs = collect_code_documents(s);
    ASSERT_TRUE(docs);
    // An error also fails this check, since an expected value holding an error never equals a
    // plain number.
    EXPECT_EQ(texts(count_code_documents(s)), docs->size());
  }

  void exec_sql(const std::string& sql) { exec_sql_on(code_index_store_path(root_.string()), sql); }
  // A fixed seed, set anew for each test because every test gets its own fixture object.
  std::mt19937_64 rng_{77};
};

TEST_F(KeptIndexTest, AnswersAsTheStoreReadsOneAtATime) {
  write_mixed_index();
  expect_answers_as_read_whole("as written");

  // Ids stored in another form than their own are found only by the
  // whole-kind reads, not by id: the queries must keep that difference.
  exec_sql("UPDATE nodes SET id = lower(id) WHERE rowid % 7 = 0");
  expect_answers_as_read_whole("some ids in lower case");

  // A repeated member: the last one is the value the reads see.
  exec_sql(R"(UPDATE nodes SET attrs = '{"name":"parse","span":{"file":"d.rs","begin":[3]},"name":"Span"}' WHERE rowid % 5 = 1)");
  // This change adds to the lower-case ids instead of replacing them: the row with rowid 21 has
  // both, as 21 % 7 is 0 and 21 % 5 is 1.
  expect_answers_as_read_whole("repeated members");
}

TEST_F(KeptIndexTest, AWriteByAnotherProcessIsSeenByTheNextCall) {
  const NodeId s = item("velmora.code.struct", "Span");
  auto before = open();
  // These calls come before the foreign write on purpose. They get the tables built while the
  // index holds one node and no impl, so a stale table would repeat exactly those answers
  // afterwards.
  auto hits = find_code_symbols(before, "Span", std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  ASSERT_TRUE(find_code_impls(before, "Span").value().empty());
  ASSERT_EQ(code_index_stats(before, root_.string()).value().total_nodes, 1u);

  const fs::path store = code_index_store_path(root_.string());
  const WorkspaceId ws = workspace_;
  // Minted before the fork, because the child works on its own copy of memory and could not hand
  // an id back.
  const auto impl_id = NodeId::mint();
  in_child_process([&] {
    // The child opens its own store, since an SQLite connection must not be carried across a fork.
    auto w = HypergraphStore::open(store);
    if (!w) return false;
    auto registry = velmora::hypergraph_core::kind_registry_new();
    auto node = velmora::hypergraph_core::node_new({impl_id, ws, *velmora::hypergraph_core::SchemaKind::make("velmora.code.impl"), {1, 0},
                                           json{{"name", "impl Span"}}, {}, std::nullopt, velmora::hypergraph_core::PrincipalId::mint()},
                                          *registry);
    auto edge = velmora::hypergraph_core::edge_new({velmora::hypergraph_core::EdgeId::mint(), ws,
                                           *velmora::hypergraph_core::SchemaKind::make("velmora.code.impls_for"), {1, 0}, impl_id,
                                           {s}, json::object(), std::nullopt, velmora::hypergraph_core::PrincipalId::mint()},
                                          *registry);
    // Nothing is written unless both objects were built, and the node is appended before the edge
    // that starts from it.
    return node && edge && w->append_node(*node) && w->append_edge(*edge);
  });

  auto after = open();
  auto impls = find_code_impls(after, "Span");
  ASSERT_TRUE(impls);
  ASSERT_EQ(impls->size(), 1u);
  EXPECT_EQ((*impls)[0].impl_id, impl_id.to_string());
  // Only nodes count here: the struct and the new impl make two, the edge adds none. The symbol
  // query also finds two, since "impl Span" contains "Span".
  EXPECT_EQ(code_index_stats(after, root_.string()).value().total_nodes, 2u);
  EXPECT_EQ(find_code_symbols(after, "Span", std::nullopt).value().size(), 2u);
  EXPECT_EQ(find_code_symbols(after, "", std::nullopt).value().size(), 2u);

  // The index written anew in place of the old one: the new file is read.
  writer_.reset();
  const fs::path fresh = store.parent_path() / "fresh.sqlite";
  {
    // The inner scope destroys this store, and so closes the file, before it is renamed.
    auto w = HypergraphStore::open(fresh);
    ASSERT_TRUE(w);
  }
  // The path stays the same while the file behind it changes. Tables kept by path alone would
  // still answer with the two old nodes, where the checks below expect none.
  fs::rename(fresh, store);
  auto replaced = open();
  EXPECT_TRUE(find_code_symbols(replaced, "", std::nullopt).value().empty());
  EXPECT_EQ(code_index_stats(replaced, root_.string()).value().total_nodes, 0u);
}

TEST_F(KeptIndexTest, ARowThatDoesNotConvertFailsAsTheWholeKindReadFails) {
  item("velmora.code.fn", "parse");
  const NodeId target = item("velmora.code.struct", "Span");
  const NodeId impl = item("velmora.code.impl", "impl Span");
  add_edge("velmora.code.impls_for", impl, {target});
  add_edge("velmora.code.references", impl, {target});
  // This edge has a second target, which the cases on target_index = 1 below alter.
  add_edge("velmora.code.references", target, {impl, target});
  add_edge("velmora.code.contains", impl, {target});
  auto good = open();
  ASSERT_EQ(find_code_symbols(good, "", std::nullopt).value().size(), 3u);  // tables built and kept
  ASSERT_FALSE(find_code_references(good, "Span").value().empty());
  // Each row changes a copy of this store put in its place.
  writer_.reset();
  const fs::path store = code_index_store_path(root_.string());
  // The pristine copy is taken after the writer is closed and is never changed itself, so damage
  // from one case cannot leak into the next.
  const fs::path kept = store.parent_path() / "good.sqlite";
  fs::copy_file(store, kept);

  // `what` labels a failure and `sql` does the damage. No expected outcome is listed, because some
  // changes make a read fail and others may only alter its answer; either way the tested query has
  // to agree with the exact one.
  struct Row {
    const char* what;
    const char* sql;
  } rows[] = {
      {"attributes", "UPDATE nodes SET attrs = '{\"name\":' WHERE kind = 'velmora.code.fn'"},
      {"schema version", "UPDATE nodes SET schema_version = 'x' WHERE kind = 'velmora.code.struct'"},
      {"edge attributes", "UPDATE edges SET attrs = '[' WHERE kind = 'velmora.code.impls_for'"},
      {"edge schema version", "UPDATE edges SET schema_version = '1' WHERE kind = 'velmora.code.has_impl'"},
      // Edges of another kind into a target are read by the references
      // query too, and their failures are its own.
      {"attributes of an edge of another kind", "UPDATE edges SET attrs = '{' WHERE kind = 'velmora.code.contains'"},
      {"source of an edge of another kind", "UPDATE edges SET source = 'x' WHERE kind = 'velmora.code.contains'"},
      {"an edge id in another form", "UPDATE edges SET id = lower(id) WHERE kind = 'velmora.code.references'"},
      {"an edge id and its target rows in another form",
       "UPDATE edges SET id = lower(id); UPDATE edge_targets SET edge_id = lower(edge_id)"},
      {"target rows whose edge id is in another form",
       "UPDATE edge_targets SET edge_id = lower(edge_id) WHERE target_index = 0"},
      {"a target id in another form", "UPDATE edge_targets SET target_id = lower(target_id) WHERE target_index = 1"},
      {"a target position that is no integer", "UPDATE edge_targets SET target_index = 'a' WHERE target_index = 1"},
      {"a target that is no ULID", "UPDATE edge_targets SET target_id = 'x' WHERE target_index = 1"},
      {"a target that is no text", "UPDATE edge_targets SET target_id = x'00' WHERE target_index = 1"},
      {"a target row of no edge", "INSERT INTO edge_targets VALUES ('x', 'y', 0)"},
      {"a source that is not stored", "UPDATE edges SET source = '00000000000000000000000000'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path copy = store.parent_path() / "copy.sqlite";
    fs::copy_file(kept, copy, fs::copy_options::overwrite_existing);
    // The transaction makes a case with two statements, such as the one lowering ids in both edge
    // tables, take effect as one change.
    exec_sql_on(copy, std::string("BEGIN; ") + row.sql + "; COMMIT;");
    // The damaged file is complete before it takes the store's place, and the store is opened only
    // after that, so the queries never meet a half-made copy.
    fs::rename(copy, store);
    auto s = open();
    EXPECT_EQ(texts(find_code_symbols(s, "", std::nullopt)), symbols_read_whole(s, ""));
    for (std::string q : {"Span", "", "impl"}) {
      SCOPED_TRACE("query " + q);
      EXPECT_EQ(texts(find_code_impls(s, q)), texts(internal::find_code_impls_exact(s, q)));
      EXPECT_EQ(texts(find_code_references(s, q)), texts(internal::find_code_references_exact(s, q)));
    }
    EXPECT_EQ(texts(collect_code_documents(s)), texts(internal::collect_code_documents_exact(s)));
  }
}

// Here the lookup runs directly on the long-lived writer_ connection, so tables kept for it have
// to notice its own writes as well as those of others.
class CodeSymbolRowsTest : public CodeIndexFixture {
 protected:
  void SetUp() override {
    CodeIndexFixture::SetUp();
    create_index();
  }
  // The reference answer: read every symbol node, then filter by name. Call it only while all
  // symbol rows convert, since the result is dereferenced. EXPECT_ is used because ASSERT_ cannot
  // return from a function that yields a value.
  std::vector<CodeSymbolRow> read_whole(std::string_view name) {
    auto nodes = writer_->nodes_by_kind(workspace_, *velmora::hypergraph_core::SchemaKind::make("velmora.code.symbol"));
    EXPECT_TRUE(nodes);
    return match_code_symbols(*nodes, name);
  }
  static std::vector<std::string> ids(const std::vector<CodeSymbolRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(CodeSymbolRowsTest, FindsWhatTheWholeKindReadFindsAndSeesEveryWrite) {
  std::mt19937_64 rng(7);
  // Near misses of one another: a different case, a trailing space, an empty name, and "42" as
  // text beside the number 42 that every ninth node carries (i = 0, 9, up to 54, seven nodes).
  const char* names[] = {"Foo", "foo", "Foo ", "", "42", "caf\xc3\xa9"};
  for (int i = 0; i < 60; ++i) {
    id_base_ = (velmora::hypergraph_core::u128{rng()} << 64 | rng()) >> 2;
    id_count_ = 0;
    if (i % 9 == 0) add_node("velmora.code.symbol", {{"name", 42}});
    else add_node("velmora.code.symbol", {{"name", names[rng() % std::size(names)]}, {"lang", "python"}, {"line", i}});
  }
  // The same name in another workspace must stay out of the rows for "Foo".
  add_node("velmora.code.symbol", {{"name", "Foo"}}, WorkspaceId::mint());
  auto check = [&](const std::string& note) {
    SCOPED_TRACE(note);
    for (const char* name : {"Foo", "foo", "", "42", "caf\xc3\xa9", "Bar"}) {
      SCOPED_TRACE(name);
      auto rows = find_code_symbol_rows(*writer_, workspace_, name);
      ASSERT_TRUE(rows) << rows.error().message();
      // Comparing the JSON text covers every field written to it and the order of the rows, not
      // just the ids.
      EXPECT_EQ(common::json_text(*rows), common::json_text(read_whole(name)));
    }
  };
  check("as written");

  // Through this connection, then through another process.
  const NodeId mine = add_node("velmora.code.symbol", {{"name", "Bar"}});
  // "Bar" was already asked for in the check above, when no node had that name, so a remembered
  // empty answer would fail here.
  EXPECT_EQ(ids(find_code_symbol_rows(*writer_, workspace_, "Bar").value()), std::vector<std::string>{mine.to_string()});
  const fs::path store = code_index_store_path(root_.string());
  const WorkspaceId ws = workspace_;
  const NodeId theirs = NodeId::mint();
  in_child_process([&] {
    auto w = HypergraphStore::open(store);
    auto registry = velmora::hypergraph_core::kind_registry_new();
    auto node = velmora::hypergraph_core::node_new({theirs, ws, *velmora::hypergraph_core::SchemaKind::make("velmora.code.symbol"), {1, 0},
                                           json{{"name", "Bar"}}, {}, std::nullopt, velmora::hypergraph_core::PrincipalId::mint()},
                                          *registry);
    // A failed open is caught here, ahead of the first use of `w`.
    return w && node && w->append_node(*node);
  });
  EXPECT_EQ(ids(find_code_symbol_rows(*writer_, workspace_, "Bar").value()), ids(read_whole("Bar")));
  // The count is pinned as well, so the test does not pass merely because both reads lack the same
  // row.
  EXPECT_EQ(find_code_symbol_rows(*writer_, workspace_, "Bar").value().size(), 2u);

  // A repeated member and a renamed node, written beside the store's API.
  exec_sql_on(store, "UPDATE nodes SET attrs = '{\"name\":\"Bar\",\"name\":\"foo\"}' WHERE id = '" +
                                        theirs.to_string() + "'");
  check("renamed");
  // Of the two "Bar" nodes only `mine` is left: the other one's last name member is "foo", and
  // that is the one that counts.
  EXPECT_EQ(find_code_symbol_rows(*writer_, workspace_, "Bar").value().size(), 1u);

  // A row that does not convert fails the lookup as the whole-kind read does.
  exec_sql_on(store, "UPDATE nodes SET attrs = '{' WHERE id = '" + mine.to_string() + "'");
  auto whole = writer_->nodes_by_kind(workspace_, *velmora::hypergraph_core::SchemaKind::make("velmora.code.symbol"));
  // The broken row was named "Bar", yet "Foo" is looked up: a bad row has to fail lookups of other
  // names too, as the whole-kind read converts every row before any filtering.
  auto rows = find_code_symbol_rows(*writer_, workspace_, "Foo");
  ASSERT_FALSE(whole);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), whole.error().message());
}

}  // namespace
}  // namespace velmora::rust_indexer
