// The code-index tools through their routes, the workspace code-symbol
// lookup and the unified-index query tools over a small engine.
#include <gtest/gtest.h>

#include <atomic>

#include "support/temp_dir.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_rag/hit_json.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_ml/fake_embedder.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rust_indexer/support.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;
using rust_indexer::testing::CodeIndexFixture;
using rust_indexer::testing::write_text;
namespace fs = std::filesystem;

// Takes a call that must fail. If it succeeded, the test is marked failed and an empty error comes
// back, so the caller's comparison runs without reading an error that is not there.
McpError error_of(ToolOutcome r) {
  EXPECT_FALSE(r.has_value());
  return r ? McpError{} : r.error();
}

// Runs the tools over the index that CodeIndexFixture builds. The server made in SetUp is given no
// engine, which the structural tools do without; a test that needs an engine or another library
// puts a new server in server_, and the next call uses it.
class CodeToolRoutes : public CodeIndexFixture {
 protected:
  void SetUp() override {
    // The base goes first, since the library path is built under its scratch_.
    CodeIndexFixture::SetUp();
    // Sets the path and creates nothing; the citation test opens the library there itself.
    library_ = scratch_ / "library";
    server_ = make_mcp_server({.library_root = library_});
  }
  // Hands the call straight to the route, with no serving loop, handshake or message parsing
  // between. The arguments therefore reach the tool as the test wrote them.
  ToolOutcome call(const std::string& tool, json args) {
    CallContext ctx{server_, RequestContext{1, {}, std::make_shared<PeerRecord>()}, tool, ToolArguments{args, {}},
                    false};
    return call_tool_route(ctx);
  }
  // Takes its argument by value, so the caller's object is unchanged. A workspace_root already in
  // it is replaced.
  json root_args(json extra = json::object()) {
    extra["workspace_root"] = root_.string();
    return extra;
  }

  fs::path library_;
  std::shared_ptr<const McpServer> server_;
};

TEST_F(CodeToolRoutes, StructuralToolsAnswerTheirRows) {
  // The index has to exist before nodes and edges can be added to it.
  create_index();
  const auto krate = add_node("velmora.code.crate", {{"name", "core"}, {"version", "0.1.0"}, {"manifest_path", "Cargo.toml"}});
  const auto foo = item("velmora.code.struct", "Foo", "src/foo.rs", 3);
  const auto imp = item("velmora.code.impl", "impl Foo", "src/foo.rs", 9);
  const auto user = item("velmora.code.fn", "use_foo", "src/u.rs", 20);
  // Edges run from the first item to the listed ones: the impl points at its struct and the
  // function at what it uses. The impl and reference lookups name the target and answer with the
  // source.
  add_edge("velmora.code.impls_for", imp, {foo});
  add_edge("velmora.code.references", user, {foo});
  add_edge("velmora.code.contains", krate, {foo});
  const std::string F = foo.to_string(), I = imp.to_string(), U = user.to_string();

  // Expected answers are raw text, so key order is checked too. "Foo" without a kind also finds
  // "impl Foo", and "Fo" finds the impl of Foo, so names match by part. The totals are one crate,
  // struct, impl and function, 4 nodes, and the three edges above. No cites edge exists, so that
  // answer is [].
  struct Row {
    const char* tool;
    json args;
    std::string text;
  } rows[] = {
      {"velmora_rust_find_symbol", root_args({{"name", "Foo"}, {"kind", "struct"}}),
       R"([{"id":")" + F + R"(","kind":"velmora.code.struct","name":"Foo","file":"src/foo.rs","line":3}])"},
      {"velmora_rust_find_symbol", root_args({{"name", "Foo"}, {"kind", nullptr}}),
       R"([{"id":")" + F + R"(","kind":"velmora.code.struct","name":"Foo","file":"src/foo.rs","line":3},)"
       R"({"id":")" + I + R"(","kind":"velmora.code.impl","name":"impl Foo","file":"src/foo.rs","line":9}])"},
      {"velmora_rust_find_impls", root_args({{"target", "Fo"}}),
       R"([{"impl_id":")" + I + R"(","impl_name":"impl Foo","impl_file":"src/foo.rs","impl_line":9,"target_name":"Foo"}])"},
      {"velmora_rust_find_references", root_args({{"target", "Foo"}}),
       R"([{"referencing_id":")" + U + R"(","referencing_name":"use_foo","referencing_kind":"velmora.code.fn",)"
       R"("referencing_file":"src/u.rs","referencing_line":20,"target_name":"Foo"}])"},
      {"velmora_rust_list_crates", root_args(),
       R"([{"name":"core","version":"0.1.0","manifest_path":"Cargo.toml"}])"},
      {"velmora_rust_stats", root_args(),
       R"({"workspace_root":)" + json(root_.string()).dump() + R"(,"store_path":)" +
           json(rust_indexer::code_index_store_path(root_.string()).string()).dump() +
           R"(,"total_nodes":4,"total_edges":3,"nodes_by_kind":{"velmora.code.crate":1,"velmora.code.fn":1,)"
           R"("velmora.code.impl":1,"velmora.code.struct":1},"edges_by_kind":{"velmora.code.contains":1,)"
           R"("velmora.code.impls_for":1,"velmora.code.references":1}})"},
      {"velmora_rust_cites", root_args({{"target", "x"}}), "[]"},
  };
  for (const auto& row : rows) {
    // The arguments are part of the trace because two rows call the same tool.
    SCOPED_TRACE(std::string(row.tool) + " " + row.args.dump());
    auto r = call(row.tool, row.args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->text, row.text);
  }
}

TEST_F(CodeToolRoutes, IndexErrorsMapToTheirKinds) {
  // This directory is never made, so there is no index to find there.
  const std::string missing = (scratch_ / "none").string();
  struct Row {
    const char* tool;
    json args;
    McpError want;
  } rows[] = {
      {"velmora_rust_stats", {{"workspace_root", missing}},
       McpError{-32602, "no index found for workspace at " + missing + "; run `velmora rust index " + missing + "` first",
                json{{"kind", "rust_no_index"}}}},
      {"velmora_rust_cites", {{"workspace_root", missing}, {"target", ""}},
       McpError{-32602, "no index found for workspace at " + missing + "; run `velmora rust index " + missing + "` first",
                json{{"kind", "rust_no_index"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    EXPECT_EQ(error_of(call(row.tool, row.args)), row.want);
  }
  // From here on an index exists, so the errors that follow come from the arguments or from the
  // index's own content.
  create_index();
  // The short names are lower case: "struct" is accepted elsewhere, while "Struct" is read as a
  // full schema kind and lacks the namespace and dot. The error surfaces from the query, hence the
  // internal code -32603.
  auto bad_kind = error_of(call("velmora_rust_find_symbol", root_args({{"name", ""}, {"kind", "Struct"}})));
  EXPECT_EQ(bad_kind.code, -32603);
  EXPECT_EQ(bad_kind.data, (json{{"kind", "rust_query_internal"}}));
  EXPECT_EQ(bad_kind.message,
            "invalid schema kind \"Struct\": schema kind 'Struct' is malformed; expected 'namespace.local-name'");

  // Comes last because it spoils the index for later calls: "short" cannot be read as a workspace
  // id.
  write_text(index_dir() / "workspace_id.txt", "short");
  auto corrupt = error_of(call("velmora_rust_find_impls", root_args({{"target", ""}})));
  EXPECT_EQ(corrupt.code, -32602);
  EXPECT_EQ(corrupt.data, (json{{"kind", "rust_corrupt_index"}}));
}

TEST_F(CodeToolRoutes, CitesResolveAgainstTheServerLibrary) {
  create_index();
  ASSERT_TRUE(cite::open_library(library_));
  cite::Entry entry;
  entry.key = "knuth1984";
  entry.metadata.title = "Literate Programming";
  ASSERT_TRUE(cite::write_entry(library_, entry));
  const auto f = item("velmora.code.fn", "weave", "src/w.rs", 4);
  // The edge has no target node; what is cited is named by the cite_key in its attributes and
  // looked up in the library when the tool runs.
  add_edge("velmora.code.cites", f, {}, {{"cite_key", "knuth1984"}});
  // This key ends in the name of an entry that exists, but it must come back unresolved with a
  // null title: a path in front of a key does not lead to the entry.
  add_edge("velmora.code.cites", f, {}, {{"cite_key", "../entries/knuth1984"}});

  auto r = call("velmora_rust_cites", root_args({{"target", "weave"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const std::string citing = R"("citing":{"file":"src/w.rs","kind":"velmora.code.fn","line":4,"name":"weave"})";
  // The rows come in key order, with "../entries/knuth1984" before "knuth1984" although it was
  // stored second.
  EXPECT_EQ(r->text, R"([{"cite_key":"../entries/knuth1984",)" + citing + R"(,"resolved":false,"title":null},)"
                     R"({"cite_key":"knuth1984",)" + citing + R"(,"resolved":true,"title":"Literate Programming"}])");

  // A library root that cannot be made fails the call, rows or not.
  write_text(scratch_ / "file", "x");
  // A regular file stands where the parent directory should be, so no library can be made beneath
  // it. The root is given when a server is made, so a new one is needed.
  server_ = make_mcp_server({.library_root = scratch_ / "file" / "lib"});
  // Nothing matches this target, which shows that the library is opened even when there are no
  // citations to resolve.
  auto e = error_of(call("velmora_rust_cites", root_args({{"target", "nothing"}})));
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.data, (json{{"kind", "cite_internal"}}));
}

TEST_F(CodeToolRoutes, SemanticSearchRows) {
  create_index();
  const auto f = item("velmora.code.fn", "tokenize", "src/t.rs", 11);
  item("velmora.code.struct", "Token");
  // The worker paths name things that do not exist and the embedder is replaced by a fake, so the
  // test needs no model and no worker process.
  engine::EngineOptions options{.root = scratch_ / "root",
                                .pdf_worker_path = scratch_ / "no-pdf-worker",
                                .ml_worker_dir = scratch_ / "no-ml-worker",
                                .embedder_override = std::make_shared<ml::FakeEmbedder>(),
                                .nli_override = nullptr};
  auto opened = engine::open_engine_with(std::move(options));
  ASSERT_TRUE(opened) << opened.error().message();
  server_ = make_mcp_server({.library_root = library_, .engine = std::move(*opened)});

  // The colons, spaces and line breaks around the word must not upset the search. The kind leaves
  // the function as the one candidate, so the result does not depend on the fake vectors.
  auto r = call("velmora_rust_semantic_search", root_args({{"query", " :: tokenize\n\n"}, {"k", 1}, {"kind", "fn"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Compares up to the score and no further, since its value depends on the embedder.
  EXPECT_TRUE(r->text.starts_with(R"([{"id":")" + f.to_string() +
                                  R"(","kind":"velmora.code.fn","name":"tokenize","file":"src/t.rs","line":11,"score":)"))
      << r->text;
  auto missing = call("velmora_rust_semantic_search", {{"workspace_root", (scratch_ / "none").string()}, {"query", "q"}});
  EXPECT_EQ(error_of(missing).data, (json{{"kind", "rust_no_index"}}));
}

// ---- engine-backed tools -------------------------------------------------

// The fake embedder's vectors, with every request counted and failures on
// demand.
class CountingFake final : public ml::Embedder {
 public:
  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token stop = {}) override {
    // Counted before the failure check, so a refused request counts as well. A batch of several
    // texts counts once.
    ++calls;
    if (fail) return std::unexpected(ml::MlError::remote("unreachable"));
    return inner_.embed(texts, std::move(stop));
  }
  // The vectors come from inner_, so this number must be their length.
  std::size_t dim() const override { return 384; }
  std::string model_id() const override { return "fake-embedder"; }
  // Atomic, so that a test can read the count or switch failures on while another thread embeds.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};

 private:
  ml::FakeEmbedder inner_;
};

// A server bound to `ws_` over an engine whose store map starts empty.
class EngineToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::EngineOptions options;
    options.root = dir_ / "root";
    options.pdf_worker_path = dir_ / "no-pdf-worker";
    options.ml_worker_dir = dir_ / "no-ml-worker";
    // The engine and the fixture share this object, which lets a test count requests or make them
    // fail after the engine is open.
    options.embedder_override = embedder_;
    auto opened = engine::open_engine_with(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    // Binds the server to ws_, the workspace the code tools read without being told. No store for
    // it is put in the map here, so a test starts with an unknown workspace.
    server_ = make_mcp_server(
        {.library_root = dir_ / "library", .workspace_id = common::Ulid{ws_.value()}, .engine = std::move(*opened)});
  }
  // Lets go of the server and its engine while dir_, where their files are, still exists.
  void TearDown() override { server_.reset(); }

  ToolOutcome call(const std::string& tool, json args) {
    CallContext ctx{server_, RequestContext{1, {}, std::make_shared<PeerRecord>()}, tool, ToolArguments{args, {}},
                    false};
    return call_tool_route(ctx);
  }
  // The rows of a call that must succeed.
  json rows(const std::string& tool, json args) {
    // A failed call marks the test failed and gives an empty array, so the caller's loops and size
    // checks still work.
    auto r = call(tool, std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? json::parse(r->text) : json::array();
  }

  // Writes into the engine's unified index directly, with the same embedder the queries use, so
  // that stored and query vectors can be compared.
  void add_units(const std::vector<rag::UnitDraft>& drafts) {
    rag::UnitBatch batch;
    for (const auto& d : drafts) batch.units.push_back({rag::unit_id(d), d});
    auto ok = rag::write_unit_batch(server_->engine.state->unified, *embedder_, batch);
    ASSERT_TRUE(ok) << ok.error().message();
    // Writing embeds the texts too; the reset leaves the count to the test's own queries.
    embedder_->calls = 0;
  }

  // Repeated ids are kept: two units of different kinds can share one native_id.
  static std::vector<std::string> ids(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["native_id"]);
    return out;
  }

  // Declared first and so destroyed last, after the members that may hold files open inside it.
  test_support::TempDir dir_{"engine-tools"};
  std::shared_ptr<CountingFake> embedder_ = std::make_shared<CountingFake>();
  velmora::hypergraph_core::WorkspaceId ws_ = velmora::hypergraph_core::WorkspaceId::mint();
  std::shared_ptr<const McpServer> server_;
};

// Goes through three states: no store in the map gives an error, a store without symbols gives [],
// and a store with symbols gives the matching rows.
TEST_F(EngineToolsTest, CodeFindSymbolReadsTheBoundWorkspace) {
  auto missing = error_of(call("velmora_code_find_symbol", {{"name", "Foo"}}));
  EXPECT_EQ(missing, (McpError{-32603, "code find symbol: workspace not found: " + ws_.to_string(),
                               json{{"kind", "code_query"}}}));

  auto store = velmora::hypergraph_core::HypergraphStore::open(dir_ / "root" / "workspaces" / (ws_.to_string() + ".sqlite"));
  ASSERT_TRUE(store);
  auto shared = std::make_shared<velmora::hypergraph_core::HypergraphStore>(std::move(*store));
  // Enters the store in the engine's map by hand. What write() returns lives for this statement
  // alone, so it is released before the next tool call reads the map.
  server_->engine.state->workspace_stores.write()->emplace(ws_, shared);
  auto registry = velmora::hypergraph_core::kind_registry_new();
  // The workspace is a parameter so that one store can hold nodes of several. A failed ASSERT in
  // here leaves the lambda, not the test.
  auto append = [&](json attrs, velmora::hypergraph_core::WorkspaceId in) {
    auto node = velmora::hypergraph_core::node_new({std::nullopt, in, *velmora::hypergraph_core::SchemaKind::make("velmora.code.symbol"),
                                           {1, 0}, std::move(attrs), {}, std::nullopt, {}},
                                          *registry);
    ASSERT_TRUE(node);
    ASSERT_TRUE(shared->append_node(*node));
  };
  EXPECT_EQ(call("velmora_code_find_symbol", {{"name", "Foo"}})->text, "[]");
  append({{"name", "Foo"}, {"lang", "cpp"}, {"line", 7}, {"tier", "a"}}, ws_);
  append({{"name", "Foo"}}, velmora::hypergraph_core::WorkspaceId::mint());  // another workspace in the same file
  // Differs from the name asked for in case alone, so the single row expected below shows that
  // case counts.
  append({{"name", "foo"}}, ws_);
  auto r = call("velmora_code_find_symbol", {{"name", "Foo"}});
  ASSERT_TRUE(r);
  auto found = json::parse(r->text);
  ASSERT_EQ(found.size(), 1u);
  // Looks at the raw text because a parsed json object sorts its keys and would lose the order
  // they were written in.
  EXPECT_EQ(r->text.substr(0, 9), R"([{"file":)");
  EXPECT_EQ(found[0]["lang"], "cpp");
  EXPECT_EQ(found[0]["symbol_id"], nullptr);
}

TEST_F(EngineToolsTest, RagQueryFiltersAndRanks) {
  // Not the workspace the server is bound to: this tool filters by the project argument, and
  // without one it answers from all projects.
  const std::string ws = velmora::hypergraph_core::WorkspaceId::mint().to_string();
  add_units({
      rag::new_unit_draft(rag::Corpus::Library, std::nullopt, "pdf_chunk", "smith2020", 0, "graph rewriting systems"),
      rag::new_unit_draft(rag::Corpus::Library, std::nullopt, "entry", "smith2020", 0, "Smith on graphs"),
      rag::new_unit_draft(rag::Corpus::Code, ws, "code_item", "SYM1", 0, "fn rewrite_graph"),
      rag::new_unit_draft(rag::Corpus::Code, "other", "code_item", "SYM2", 0, "fn rewrite_graph again"),
      rag::new_unit_draft(rag::Corpus::Workspace, ws, "velmora.claim.assertion", "CLAIM", 0, "graphs are rewritten"),
  });

  // An empty project is a filter and not an omission: no unit has the project "", and library
  // units have none at all, so nothing matches. A k of 0 is raised to 1. The want value "*" marks
  // that row, where just the count is checked because the unit depends on the vectors.
  struct Row {
    const char* name;
    json args;
    std::vector<std::string> want;  // sorted, since dense order depends on the vectors
  } cases[] = {
      {"library only", {{"text", "graph rewriting systems"}, {"corpus", "library"}}, {"smith2020", "smith2020"}},
      {"library chunks", {{"text", "graph"}, {"corpus", "library"}, {"kind", "pdf_chunk"}}, {"smith2020"}},
      {"code of one project", {{"text", "rewrite"}, {"corpus", "code"}, {"project", ws}, {"hybrid", true}}, {"SYM1"}},
      {"workspace corpus accepted", {{"text", "graph"}, {"corpus", "workspace"}}, {"CLAIM"}},
      {"empty project filters on empty", {{"text", "graph"}, {"project", ""}}, {}},
      {"k 0 gives one", {{"text", "graph"}, {"k", 0}, {"hybrid", true}}, {"*"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = rows("velmora_rag_query", row.args);
    if (row.want == std::vector<std::string>{"*"}) {
      EXPECT_EQ(got.size(), 1u);
      continue;
    }
    auto names = ids(got);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, row.want);
  }

  // A k far above the number of units gives back the five there are.
  auto all = rows("velmora_rag_query", {{"text", "graph rewriting systems"}, {"k", 500}});
  ASSERT_EQ(all.size(), 5u);
  // The query is the exact text of one unit, so the two vectors agree and the similarity is close
  // to 1; the tolerance leaves room for rounding in the stored vectors.
  EXPECT_NEAR(all.front()["score"].get<double>(), 1.0, 0.05);  // the identical text first
  EXPECT_EQ(all.front()["kind"], "pdf_chunk");
  EXPECT_EQ(all.front()["project"], nullptr);

  auto hybrid = rows("velmora_rag_query", {{"text", "graph"}, {"k", 3}, {"hybrid", true}});
  ASSERT_EQ(hybrid.size(), 3u);
  // Hybrid scores go by place and not by similarity: 1 for the first row, 0.5 for the second.
  EXPECT_EQ(hybrid[0]["score"], 1.0);
  EXPECT_EQ(hybrid[1]["score"], 0.5);
}

TEST_F(EngineToolsTest, RagQueryErrors) {
  // Wrong case, an unknown name and an empty text are all refused; an empty corpus is not taken as
  // one left out.
  for (const char* corpus : {"Library", "docs", ""}) {
    SCOPED_TRACE(corpus);
    EXPECT_EQ(error_of(call("velmora_rag_query", {{"text", "q"}, {"corpus", corpus}})),
              (McpError{-32602, std::string("unknown corpus ") + corpus, json{{"kind", "rag_bad_corpus"}}}));
  }
  // Still zero after three refusals, so the corpus is checked before the query is embedded.
  EXPECT_EQ(embedder_->calls, 0);

  // An empty index answers [] but still embeds the query first.
  EXPECT_EQ(call("velmora_rag_query", {{"text", "q"}})->text, "[]");
  EXPECT_EQ(embedder_->calls, 1);
  // Takes effect in the open engine, which holds this same embedder.
  embedder_->fail = true;
  EXPECT_EQ(error_of(call("velmora_rag_query", {{"text", "q"}})),
            (McpError{-32603, "rag query: worker returned an error: unreachable", json{{"kind", "rag_failure"}}}));
}

TEST_F(EngineToolsTest, CodeSearchIsHybridOverTheBoundWorkspaceCode) {
  const std::string ws = ws_.to_string();
  // The last two units have the very text of the query, so they would rank high if the project or
  // the corpus were not filtered.
  add_units({
      rag::new_unit_draft(rag::Corpus::Code, ws, "code_item", "A", 0, "parse tokens"),
      rag::new_unit_draft(rag::Corpus::Code, ws, "code_item", "B", 1, "emit tokens"),
      rag::new_unit_draft(rag::Corpus::Code, "elsewhere", "code_item", "C", 0, "parse tokens"),
      rag::new_unit_draft(rag::Corpus::Library, std::nullopt, "entry", "D", 0, "parse tokens"),
  });
  auto r = call("velmora_code_search", {{"query", "parse tokens"}});
  ASSERT_TRUE(r) << r.error().message;
  // The unit with both query words comes first. The whole text is compared, so key order and the
  // form of the scores, 1 and not 1.0, are fixed as well.
  EXPECT_EQ(r->text, R"([{"corpus":"code","project":")" + ws +
                         R"(","kind":"code_item","native_id":"A","ord":0,"score":1,"excerpt":"parse tokens"},)"
                         R"({"corpus":"code","project":")" + ws +
                         R"(","kind":"code_item","native_id":"B","ord":1,"score":0.5,"excerpt":"emit tokens"}])");
  // A second server over the same engine and index, bound to another workspace. The old server's
  // fields are read before the assignment replaces it.
  server_ = make_mcp_server({.library_root = server_->library_root,
                             .workspace_id = common::Ulid{velmora::hypergraph_core::WorkspaceId::mint().value()},
                             .engine = server_->engine});
  // The units are still in the index, so the empty answer comes from the changed binding alone.
  EXPECT_EQ(call("velmora_code_search", {{"query", "parse"}, {"k", 5}})->text, "[]");
}

TEST(RagHitsToJson, RowsInRecordOrderWithNullForNonFinite) {
  using Hits = std::vector<rag::RagHit>;
  // JSON has no number for infinity, so that score is written as null. The 0.1f must print as 0.1,
  // not as the longer digits it would show once widened to double, and the quote in the excerpt
  // has to be escaped.
  auto text = common::json_text(Hits{{rag::Corpus::Library, std::nullopt, "entry", "k", 2, "e",
                                      std::numeric_limits<float>::infinity()},
                                     {rag::Corpus::Code, "p", "code_item", "n", 0, "x\"y", 0.1f}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"corpus":"library","project":null,"kind":"entry","native_id":"k","ord":2,"score":null,"excerpt":"e"},)"
                   R"({"corpus":"code","project":"p","kind":"code_item","native_id":"n","ord":0,"score":0.1,"excerpt":"x\"y"}])");
  EXPECT_EQ(*common::json_text(Hits{}), "[]");
  // The byte 0xff cannot occur in UTF-8, so the conversion fails as a whole and gives no partial
  // text.
  EXPECT_FALSE(common::json_text(Hits{{rag::Corpus::Code, std::nullopt, "k", "\xff", 0, "", 0}}));
}

}  // namespace
}  // namespace velmora::daemon::mcp
