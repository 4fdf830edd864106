// Evidence retrieval and faithfulness scoring through their routes, over an
// engine with a fake embedder and a scripted NLI scorer.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "hypergraph_core/construct.hpp"
#include "support/temp_dir.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_daemon/engine/workspace.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_ml/fake_embedder.hpp"
#include "velmora_rag/sync.hpp"

namespace velmora::daemon::mcp {
namespace {

namespace fs = std::filesystem;
namespace hg = hypergraph_core;
using nlohmann::json;

class ScriptedScorer final : public ml::NliScorer {
 public:
  ml::NliResult score(const std::vector<ml::NliPair>& pairs, std::stop_token stop = {}) override {
    std::lock_guard lock(mutex_);
    calls += 1;
    saw_stop_token = stop.stop_possible();
    return std::vector<ml::NliScore>(pairs.size(), ml::NliScore{0.9F, 0.05F, 0.05F, "entailment"});
  }
  std::string model_id() const override { return "nli-scripted"; }

  int calls = 0;
  bool saw_stop_token = false;

 private:
  std::mutex mutex_;
};

class EvidenceTools : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::EngineOptions options{.root = dir_ / "root",
                                  .pdf_worker_path = dir_ / "no-pdf-worker",
                                  .ml_worker_dir = dir_ / "no-ml-worker",
                                  .embedder_override = embedder_,
                                  .nli_override = scorer_};
    auto opened = engine::open_engine_with(std::move(options));
    ASSERT_TRUE(opened) << opened.error().flat();
    auto ws = engine::create_workspace(*opened);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
    server_ = make_mcp_server(dir_ / "library", common::Ulid{ws_.value()});
    server_->engine.emplace(std::move(*opened));
  }
  void TearDown() override {
    server_.reset();
  }

  ToolOutcome call(const std::string& tool, json args, std::stop_token stop = {}) {
    CallContext ctx{server_, RequestContext{1, std::move(stop), std::make_shared<PeerRecord>()}, tool,
                    ToolArguments{std::move(args), {}}, false};
    return call_tool_route(ctx);
  }
  json answer(const std::string& tool, json args) {
    auto r = call(tool, std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? json::parse(r->text) : json();
  }

  // Appends a node to the bound workspace; `indexed` also syncs it into the
  // unified index as authoring would.
  hg::Node add_node(const char* kind, json attrs, bool indexed = false) {
    auto& state = *server_->engine->state;
    auto registry = state.kind_registries.read()->at(ws_);
    auto store = state.workspace_stores.read()->at(ws_);
    auto node = hg::node_new(hg::NewNode{.id = std::nullopt,
                                         .workspace_id = ws_,
                                         .kind = *hg::SchemaKind::make(kind),
                                         .schema_version = {0, 1},
                                         .attrs = std::move(attrs),
                                         .i18n = {},
                                         .created_at = std::nullopt,
                                         .created_by = hg::PrincipalId::mint()},
                             *registry);
    EXPECT_TRUE(node);
    EXPECT_TRUE(store->append_node(*node));
    if (indexed) {
      EXPECT_TRUE(rag::sync_workspace_units(state.unified, *embedder_, ws_, *node));
    }
    return *node;
  }

  test_support::TempDir dir_{"evidence"};
  std::shared_ptr<ml::FakeEmbedder> embedder_ = std::make_shared<ml::FakeEmbedder>();
  std::shared_ptr<ScriptedScorer> scorer_ = std::make_shared<ScriptedScorer>();
  hg::WorkspaceId ws_;
  std::shared_ptr<McpServer> server_;
};

TEST_F(EvidenceTools, ScoreFaithfulnessAnswersObservations) {
  const auto claim = add_node("velmora.claim.assertion", {{"text", "water boils at 100 C"}});
  const auto span = add_node("velmora.evidence.pdf_span", {{"text", "At sea level water boils at 100 C."}});
  auto r = call("velmora_score_faithfulness", {{"claim_id", claim.id.to_string()}, {"span_ids", {span.id.to_string()}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->text.find("\"score\":{\"entailment\":0.9,\"neutral\":0.05"), std::string::npos) << r->text;
  const auto got = json::parse(r->text);
  EXPECT_EQ(got["edges_minted"], 1);
  EXPECT_EQ(got["observations"][0]["span_id"], span.id.to_string());
  EXPECT_EQ(got["observations"][0]["model"], "nli-scripted");

  struct Case {
    const char* name;
    json args;
    int code;
    std::string message;
    std::string kind;
  } cases[] = {
      {"short claim id", {{"claim_id", "01ARZ"}, {"span_ids", json::array()}}, -32602,
       "bad request: claim_id: invalid ULID: invalid length", "engine_bad_request"},
      {"missing span", {{"claim_id", claim.id.to_string()}, {"span_ids", {claim.id.to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}},
       -32602, "document not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV", "engine_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = call("velmora_score_faithfulness", c.args);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, c.code);
    EXPECT_EQ(e.error().message, c.message);
    EXPECT_EQ(e.error().data, (json{{"kind", c.kind}}));
  }
}

TEST_F(EvidenceTools, ScorerGetsTheRequestStopToken) {
  const auto claim = add_node("velmora.claim.assertion", {{"text", "c"}});
  std::stop_source source;
  auto r = call("velmora_score_faithfulness", {{"claim_id", claim.id.to_string()}, {"span_ids", json::array()}},
                source.get_token());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(scorer_->saw_stop_token);
}

TEST_F(EvidenceTools, RetrieveFindsIndexedClaimsAndScoresThem) {
  const auto claim = add_node("velmora.claim.assertion", {{"text", "graph rewriting terminates"}}, true);
  const auto got = answer("velmora_retrieve", {{"query", "graph rewriting terminates"}});
  ASSERT_EQ(got["hits"].size(), 1U) << got.dump();
  const auto& hit = got["hits"][0];
  EXPECT_EQ(hit["node_id"], claim.id.to_string());
  EXPECT_EQ(hit["kind"], "velmora.claim.assertion");
  EXPECT_EQ(hit["text"], "graph rewriting terminates");
  EXPECT_EQ(hit["final_score"], 1.0);
  EXPECT_EQ(hit["lex_score"], 0);
  EXPECT_EQ(hit["nli_score"]["label"], "entailment");
  EXPECT_EQ(got["degraded"], json::array());

  EXPECT_EQ(answer("velmora_retrieve", {{"query", "graph"}, {"top_k", 0}}), (json{{"hits", json::array()}, {"degraded", json::array()}}));
  const auto unscored = answer("velmora_retrieve", {{"query", "graph"}, {"nli_top_n", 0}});
  ASSERT_EQ(unscored["hits"].size(), 1U);
  EXPECT_FALSE(unscored["hits"][0].contains("nli_score"));
}

TEST_F(EvidenceTools, RetrieveWeightErrors) {
  struct Case {
    const char* name;
    json args;
    std::string message;
  } cases[] = {
      {"sum", {{"query", "q"}, {"lex_weight", 0.5}, {"dense_weight", 0.6}},
       "bad request: lex_weight and dense_weight must sum to 1.0"},
      {"one", {{"query", "q"}, {"lex_weight", 0.3}},
       "bad request: lex_weight and dense_weight must both be supplied or both omitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = call("velmora_retrieve", c.args);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, -32602);
    EXPECT_EQ(e.error().message, c.message);
    EXPECT_EQ(e.error().data, (json{{"kind", "engine_bad_request"}}));
  }
  EXPECT_TRUE(call("velmora_retrieve", {{"query", "q"}, {"lex_weight", 0.4995}, {"dense_weight", 0.5}}));
}

}  // namespace
}  // namespace velmora::daemon::mcp
