// Evidence retrieval and faithfulness scoring through their routes, over an
// engine with a fake embedder and a scripted NLI scorer.
#include <gtest/gtest.h>

#include "engine_server.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;

using EvidenceTools = testing::EngineServerTest;

// Scores one span against one claim, then checks two requests that must be refused with distinct
// kinds.
TEST_F(EvidenceTools, ScoreFaithfulnessAnswersObservations) {
  const auto claim = add_node("velmora.claim.assertion", {{"text", "water boils at 100 C"}});
  const auto span = add_node("velmora.evidence.pdf_span", {{"text", "At sea level water boils at 100 C."}});
  auto r = call("velmora_score_faithfulness", {{"claim_id", claim.id.to_string()}, {"span_ids", {span.id.to_string()}}});
  ASSERT_TRUE(r) << r.error().message;
  // The raw text shows how the numbers are written. The scorer returns 0.9F, which widened to a
  // double would print as 0.8999999761581421; the answer must say 0.9.
  EXPECT_NE(r->text.find("\"score\":{\"entailment\":0.9,\"neutral\":0.05"), std::string::npos) << r->text;
  const auto got = json::parse(r->text);
  // One span was scored, so one edge is expected.
  EXPECT_EQ(got["edges_minted"], 1);
  EXPECT_EQ(got["observations"][0]["span_id"], span.id.to_string());
  EXPECT_EQ(got["observations"][0]["model"], "nli-scripted");

  // "01ARZ" has 5 characters where a ULID has 26, so it fails on length even with no spans. In the
  // second case the first id belongs to an existing node and the other is well formed but unknown;
  // the error must name the unknown one.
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
  // The span list is empty, yet saw_stop_token starts as false and must end as true, so the scorer
  // has to be called even with nothing to score. No stop is ever requested; only the token's
  // arrival matters.
  auto r = call("velmora_score_faithfulness", {{"claim_id", claim.id.to_string()}, {"span_ids", json::array()}},
                source.get_token());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(scorer_->saw_stop_token);
}

TEST_F(EvidenceTools, RetrieveFindsIndexedClaimsAndScoresThem) {
  // The last argument puts the claim into the unified index as well as the store.
  const auto claim = add_node("velmora.claim.assertion", {{"text", "graph rewriting terminates"}}, true);
  const auto got = answer("velmora_retrieve", {{"query", "graph rewriting terminates"}});
  ASSERT_EQ(got["hits"].size(), 1U) << got.dump();
  const auto& hit = got["hits"][0];
  EXPECT_EQ(hit["node_id"], claim.id.to_string());
  EXPECT_EQ(hit["kind"], "velmora.claim.assertion");
  EXPECT_EQ(hit["text"], "graph rewriting terminates");
  EXPECT_EQ(hit["final_score"], 1.0);
  // json compares numbers by value, so the integer 0 here also matches 0.0.
  EXPECT_EQ(hit["lex_score"], 0);
  EXPECT_EQ(hit["nli_score"]["label"], "entailment");
  EXPECT_EQ(got["degraded"], json::array());
  // Null is not given: the request's defaults apply.
  EXPECT_EQ(answer("velmora_retrieve", {{"query", "graph rewriting terminates"},
                                        {"top_k", nullptr},
                                        {"lex_weight", nullptr},
                                        {"dense_weight", nullptr},
                                        {"nli_top_n", nullptr}}),
            got);

  // A limit of zero is a valid request with an empty answer, not an error.
  EXPECT_EQ(answer("velmora_retrieve", {{"query", "graph"}, {"top_k", 0}}), (json{{"hits", json::array()}, {"degraded", json::array()}}));
  // Turning scoring off keeps the hit but leaves the nli_score member out altogether, where a null
  // would fail the check below.
  const auto unscored = answer("velmora_retrieve", {{"query", "graph"}, {"nli_top_n", 0}});
  ASSERT_EQ(unscored["hits"].size(), 1U);
  EXPECT_FALSE(unscored["hits"][0].contains("nli_score"));
}

// The two weights go together and must add up to 1 within a small tolerance. The largest float is
// about 3.4e38, so 1e39 becomes infinite and leaves dense_weight standing alone.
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
      // Beyond the 32-bit range a weight is infinite, which counts as not given.
      {"one beyond a float", {{"query", "q"}, {"lex_weight", 1e39}, {"dense_weight", 0.5}},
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
  // The sum is 0.9995, off by 0.0005, and is accepted; the first row's 0.5 + 0.6 = 1.1 is not.
  EXPECT_TRUE(call("velmora_retrieve", {{"query", "q"}, {"lex_weight", 0.4995}, {"dense_weight", 0.5}}));
}

}  // namespace
}  // namespace velmora::daemon::mcp
