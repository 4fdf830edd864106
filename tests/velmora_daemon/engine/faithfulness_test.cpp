// Faithfulness scoring over a real workspace store with a scripted NLI scorer.
#include "velmora_daemon/engine/faithfulness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <mutex>

#include "test_host.hpp"
#include "hypergraph_core/construct.hpp"
#include "velmora_claims/faithfulness.hpp"
#include "velmora_claims/kinds.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = velmora::hypergraph_core;
using nlohmann::json;
using testing::TempRoot;
using testing::TestHost;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Answers each request with `answer` (default: one score per pair, rising
// entailment) and records every request's pairs.
class ScriptedScorer final : public ml::NliScorer {
 public:
  std::function<ml::NliResult(const std::vector<ml::NliPair>&)> answer;
  // The model name goes into the edge ids, so a test can change it to get new edges for the same
  // claim and span.
  std::string model = "nli-test";

  ml::NliResult score(const std::vector<ml::NliPair>& pairs, std::stop_token = {}) override {
    // Guards calls, and stays locked while answer runs, so an answer function must not call
    // score() itself. The pairs are recorded first, which keeps failed requests visible.
    std::lock_guard lock(mutex_);
    calls.push_back(pairs);
    if (answer) return answer(pairs);
    std::vector<ml::NliScore> out;
    for (std::size_t i = 0; i < pairs.size(); ++i)
      out.push_back({0.5F + 0.1F * static_cast<float>(i), 0.25F, 0.125F, "entailment"});
    return out;
  }
  std::string model_id() const override { return model; }

  std::vector<std::vector<ml::NliPair>> calls;

 private:
  std::mutex mutex_;
};

class FaithfulnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = host_.add_workspace();
    host_.scorer = scorer_;
  }

  hg::NodeId add_node(const char* kind, json attrs) { return host_.append_node(ws_, kind, std::move(attrs)).id; }
  hg::NodeId add_claim(const std::string& text) { return add_node("velmora.claim.assertion", {{"text", text}}); }
  hg::NodeId add_span(const std::string& text) { return add_node("velmora.evidence.pdf_span", {{"text", text}}); }

  // Sends the ids in their canonical spelling and uses the fixture's workspace. Tests of other
  // spellings or other workspaces call score_faithfulness() directly.
  std::expected<ScoreResponse, EngineError> score(hg::NodeId claim, const std::vector<hg::NodeId>& spans) {
    ScoreRequest req{.claim_id = claim.to_string(), .span_ids = {}};
    for (auto s : spans) req.span_ids.push_back(s.to_string());
    return score_faithfulness(host_, ws_, req, {});
  }
  // A claim can have edges of other kinds too, so the list is narrowed to faithfulness
  // observations.
  std::vector<hg::Edge> observations_from(hg::NodeId claim) const {
    auto edges = host_.store(ws_).edges_from(claim);
    EXPECT_TRUE(edges);
    std::vector<hg::Edge> out;
    for (auto& e : *edges)
      if (e.kind.str() == claims::kKindClaimFaithfulnessObservation) out.push_back(e);
    return out;
  }

  // root_ must come before host_, which takes its path during construction and is destroyed before
  // it.
  TempRoot root_;
  TestHost host_{root_.path()};
  hg::WorkspaceId ws_;
  std::shared_ptr<ScriptedScorer> scorer_ = std::make_shared<ScriptedScorer>();
};

TEST_F(FaithfulnessTest, ScoresEachSpanAndStoresObservationEdges) {
  const auto claim = add_claim("the sky is blue");
  const auto span_text = add_span("blue sky observed");
  const auto span_path = add_node("velmora.code.fn", {{"canonical_path", "crate::sky::colour"}});
  // The text attribute is a number and there is no path to fall back on. Such a span is still
  // scored, with an empty premise, whereas evidence retrieval leaves hits without text out of its
  // pairs.
  const auto span_bare = add_node("velmora.code.fn", {{"text", 7}});
  scorer_->answer = [](const std::vector<ml::NliPair>&) {
    return ml::NliResult(std::vector<ml::NliScore>{
        {0.9F, 0.05F, 0.05F, "entailment"}, {0.1F, 0.8F, 0.1F, "neutral"}, {0.0F, 0.0F, 1.0F, "contradiction"}});
  };

  auto r = score(claim, {span_text, span_path, span_bare});
  ASSERT_TRUE(r) << r.error().message();

  ASSERT_EQ(scorer_->calls.size(), 1U);
  // The span is the premise and the claim is the hypothesis, in the order the spans were sent. The
  // scorer's answer is matched by position, so this order decides which span gets which score.
  const std::vector<ml::NliPair> want_pairs = {{"blue sky observed", "the sky is blue"},
                                               {"crate::sky::colour", "the sky is blue"},
                                               {"", "the sky is blue"}};
  EXPECT_EQ(scorer_->calls[0], want_pairs);

  ASSERT_EQ(r->observations.size(), 3U);
  EXPECT_EQ(r->edges_minted, 3U);
  const hg::NodeId spans[] = {span_text, span_path, span_bare};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->observations[i].span_id, spans[i].to_string());
    // The edge id follows from claim, span and model alone. The scores are not part of it, which
    // is why scoring a pair again leads back to the same edge.
    EXPECT_EQ(r->observations[i].edge_id, claims::faithfulness_edge_id(claim, spans[i], "nli-test").to_string());
    EXPECT_EQ(r->observations[i].model, "nli-test");
  }
  EXPECT_EQ(r->observations[1].score.label, "neutral");

  auto edges = observations_from(claim);
  ASSERT_EQ(edges.size(), 3U);
  // The edge is looked up by id because the test does not rely on the order in which the store
  // lists edges.
  const auto& first = *std::find_if(edges.begin(), edges.end(), [&](const hg::Edge& e) {
    return e.id.to_string() == r->observations[0].edge_id;
  });
  EXPECT_EQ(first.source, claim);
  EXPECT_EQ(first.targets, std::vector<hg::NodeId>{span_text});
  EXPECT_EQ(first.schema_version, (hg::SchemaVersion{0, 1}));
  EXPECT_EQ(first.attrs["label"], "entailment");
  EXPECT_EQ(first.attrs["model"], "nli-test");
  // Stored widened, written in the result in the 32-bit shortest form.
  EXPECT_EQ(first.attrs["entailment"].get<double>(), 0.8999999761581421);
  auto text = common::json_text(*r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("{\"entailment\":0.9,\"neutral\":0.05,\"contradiction\":0.05,\"label\":\"entailment\"}"),
            std::string::npos)
      << *text;
}

// The scorer's list and the pairs are zipped to the shorter one.
TEST_F(FaithfulnessTest, ScoreCountMismatchZipsToTheShorterList) {
  const auto claim = add_claim("c");
  const auto a = add_span("a");
  const auto b = add_span("b");
  // The expected count is the smaller of the scores and the two spans: 1 score gives 1, 0 gives 0,
  // and of 4 the last two are ignored. None of these is an error, not even an empty answer.
  struct Case {
    const char* name;
    std::size_t scores;
    std::size_t want;
  } cases[] = {{"fewer", 1, 1}, {"none", 0, 0}, {"more", 4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scorer_->model = std::string("nli-") + c.name;  // fresh edge ids per case
    scorer_->answer = [n = c.scores](const std::vector<ml::NliPair>&) {
      return ml::NliResult(std::vector<ml::NliScore>(n, ml::NliScore{0.7F, 0.2F, 0.1F, "entailment"}));
    };
    auto r = score(claim, {a, b});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->observations.size(), c.want);
    EXPECT_EQ(r->edges_minted, c.want);
    // The "none" row has no observation to index.
    if (c.want >= 1) {
      EXPECT_EQ(r->observations[0].span_id, a.to_string());
    }
    auto stored = observations_from(claim);
    // The edges of earlier rows stay in the store, so only those with this row's model name are
    // counted.
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [&](const hg::Edge& e) { return e.attrs["model"] == scorer_->model; }),
              static_cast<long>(c.want));
  }
}

// A long span list is scored in calls of at most 32 pairs, each span still
// paired with its own score.
TEST_F(FaithfulnessTest, ManySpansAreScoredInBoundedCalls) {
  const auto claim = add_claim("c");
  std::vector<hg::NodeId> spans;
  // 70 spans split into calls of 32, 32 and 6.
  for (int i = 0; i < 70; ++i) spans.push_back(add_span("span " + std::to_string(i)));
  scorer_->answer = [](const std::vector<ml::NliPair>& pairs) {
    std::vector<ml::NliScore> out;
    // The premise is sent back as the label, so each score names the span it was made for. If the
    // second call's scores were placed from the start again, index 32 would not read "span 32".
    for (const auto& p : pairs) out.push_back({0.5F, 0.25F, 0.125F, p.premise});
    return ml::NliResult(std::move(out));
  };
  auto r = score(claim, spans);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(scorer_->calls.size(), 3U);
  EXPECT_EQ(scorer_->calls[0].size(), 32U);
  EXPECT_EQ(scorer_->calls[2].size(), 6U);
  ASSERT_EQ(r->observations.size(), 70U);
  for (std::size_t i = 0; i < 70; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->observations[i].span_id, spans[i].to_string());
    EXPECT_EQ(r->observations[i].score.label, "span " + std::to_string(i));
  }
  EXPECT_EQ(observations_from(claim).size(), 70U);
}

TEST_F(FaithfulnessTest, RepeatsKeepTheFirstStoredScores) {
  const auto claim = add_claim("c");
  const auto span = add_span("s");
  scorer_->answer = [](const std::vector<ml::NliPair>& pairs) {
    return ml::NliResult(std::vector<ml::NliScore>(pairs.size(), ml::NliScore{0.25F, 0.5F, 0.25F, "neutral"}));
  };
  // The same span is sent twice, which gives two observations with one edge id.
  auto twice = score(claim, {span, span});
  ASSERT_TRUE(twice) << twice.error().message();
  ASSERT_EQ(twice->observations.size(), 2U);
  EXPECT_EQ(twice->observations[0].edge_id, twice->observations[1].edge_id);
  // The count follows the observations, not the new rows: it is 2 here although the store holds
  // one edge. Do not read it as the number of edges added.
  EXPECT_EQ(twice->edges_minted, 2U);
  EXPECT_EQ(observations_from(claim).size(), 1U);

  scorer_->answer = [](const std::vector<ml::NliPair>&) {
    return ml::NliResult(std::vector<ml::NliScore>{{0.75F, 0.125F, 0.125F, "entailment"}});
  };
  auto again = score(claim, {span});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->observations[0].edge_id, twice->observations[0].edge_id);
  // The answer carries the new score of 0.75, while the stored edge keeps 0.25 from the first
  // call. Response and store may therefore differ after a repeat. The values are exact in binary,
  // so they can be compared without a tolerance.
  EXPECT_EQ(again->observations[0].score.entailment, 0.75F);
  auto stored = observations_from(claim);
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].attrs["entailment"].get<double>(), 0.25);
}

TEST_F(FaithfulnessTest, NonFiniteScoresAreNullInStoreAndResult) {
  const auto claim = add_claim("c");
  const auto span = add_span("s");
  // JSON has no spelling for NaN or infinity, so both must turn into null, in the stored
  // attributes as well as in the response. The finite 0.5 beside them must survive unchanged.
  scorer_->answer = [](const std::vector<ml::NliPair>&) {
    return ml::NliResult(
        std::vector<ml::NliScore>{{kNaN, std::numeric_limits<float>::infinity(), 0.5F, "?"}});
  };
  auto r = score(claim, {span});
  ASSERT_TRUE(r) << r.error().message();
  auto stored = observations_from(claim);
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_TRUE(stored[0].attrs["entailment"].is_null());
  EXPECT_TRUE(stored[0].attrs["neutral"].is_null());
  EXPECT_EQ(stored[0].attrs["contradiction"].get<double>(), 0.5);
  auto text = common::json_text(*r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"score\":{\"entailment\":null,\"neutral\":null,\"contradiction\":0.5,\"label\":\"?\"}"),
            std::string::npos)
      << *text;
}

TEST_F(FaithfulnessTest, EmptySpanListStillAsksTheScorer) {
  const auto claim = add_claim("");  // an empty hypothesis is accepted
  auto r = score(claim, {});
  ASSERT_TRUE(r) << r.error().message();
  // An empty list leads to one call with no pairs, not to zero calls, so splitting long lists into
  // batches must keep this first call.
  ASSERT_EQ(scorer_->calls.size(), 1U);
  EXPECT_TRUE(scorer_->calls[0].empty());
  EXPECT_EQ(common::json_text(*r).value(), "{\"observations\":[],\"edges_minted\":0}");
}

TEST_F(FaithfulnessTest, LowerCaseIdsAnswerInCanonicalForm) {
  const auto claim = add_claim("c");
  const auto span = add_span("s");
  auto lower = [](std::string s) {
    // The parameter is an unsigned char because tolower is undefined for negative values other
    // than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
  };
  // ULIDs read the same in either case. The request is built by hand, as the score() helper would
  // send the canonical spelling.
  ScoreRequest req{.claim_id = lower(claim.to_string()), .span_ids = {lower(span.to_string())}};
  auto r = score_faithfulness(host_, ws_, req, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->observations[0].span_id, span.to_string());
  // The edge id is computed from the parsed ids, so a lower-case request reaches the same edge as
  // a canonical one.
  EXPECT_EQ(r->observations[0].edge_id, claims::faithfulness_edge_id(claim, span, "nli-test").to_string());
}

TEST_F(FaithfulnessTest, FailuresWriteNothing) {
  const auto claim = add_claim("c");
  const auto span = add_span("s");
  // A number under text counts as no text. For a claim that is an error, since there would be no
  // hypothesis, while a span in the same state gets an empty premise.
  const auto textless = add_node("velmora.claim.assertion", {{"text", 3}});
  const auto missing = hg::NodeId::mint();
  const auto other_ws = hg::WorkspaceId::mint();
  // The rows follow a request through its checks: ids are parsed, then the workspace, the claim
  // and the spans are looked up, and the scorer comes last. The bad span id has the full 26
  // characters, so it fails on the "!" and not on its length, and it is quoted as it was sent. In
  // "missing span" the first span is good, yet nothing is stored for it.
  struct Case {
    const char* name;
    hg::WorkspaceId ws;
    std::string claim;
    std::vector<std::string> spans;
    bool scorer_fails;
    EngineError::Kind kind;
    std::string message;
    bool scorer_called;
  } cases[] = {
      {"short claim id", ws_, "01ARZ", {}, false, EngineError::Kind::BadRequest,
       "bad request: claim_id: invalid ULID: invalid length", false},
      {"bad span id as sent", ws_, claim.to_string(), {span.to_string(), "01arz3ndektsv4rrffq69g5fa!"}, false,
       EngineError::Kind::BadRequest, "bad request: span_id 01arz3ndektsv4rrffq69g5fa!: invalid ULID: invalid character",
       false},
      {"unknown workspace", other_ws, claim.to_string(), {}, false, EngineError::Kind::UnknownWorkspace,
       "workspace not found: " + other_ws.to_string(), false},
      {"missing claim", ws_, missing.to_string(), {}, false, EngineError::Kind::UnknownDocument,
       "document not found: " + missing.to_string(), false},
      {"claim without text", ws_, textless.to_string(), {}, false, EngineError::Kind::BadRequest,
       "bad request: node " + textless.to_string() + " has no `text` attr; cannot use as NLI hypothesis", false},
      {"missing span", ws_, claim.to_string(), {span.to_string(), missing.to_string()}, false,
       EngineError::Kind::UnknownDocument, "document not found: " + missing.to_string(), false},
      {"scorer fails", ws_, claim.to_string(), {span.to_string()}, true, EngineError::Kind::Ml,
       "ml worker: worker returned an error: model not loaded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scorer_->calls.clear();
    // Drops the answer function of the row before, so a failing scorer does not carry over.
    scorer_->answer = nullptr;
    if (c.scorer_fails)
      scorer_->answer = [](const std::vector<ml::NliPair>&) {
        return ml::NliResult(std::unexpected(ml::MlError::remote("model not loaded")));
      };
    auto r = score_faithfulness(host_, c.ws, ScoreRequest{c.claim, c.spans}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // Only the last row gets as far as the scorer; the others must fail without spending a model
    // call.
    EXPECT_EQ(!scorer_->calls.empty(), c.scorer_called);
    // The rows share one claim and one store with no cleaning in between, so an edge written by
    // one row would also fail the rows after it.
    EXPECT_TRUE(observations_from(claim).empty());
  }
}

}  // namespace
}  // namespace velmora::daemon::engine
