// Finding registration: check order and messages, identity, repeats and
// their new edges, the response text.
#include <gtest/gtest.h>

#include "hypergraph_core/construct.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_daemon/engine/test_host.hpp"
#include "velmora_daemon/engine/findings_register.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = velmora::hypergraph_core;

// Registers findings in a one-workspace host and follows them from request to stored node, edges
// and response text. Each test starts from the valid request() and edits it: one walks the
// refusals and confirms that none reaches a write section, the other repeats a finding with
// changed fields to show which of them belong to its identity. Nodes that a request refers to must
// be put in the store by add_node() first, since ids are looked up in the workspace.
class RegisterFindingTest : public testing::OneWorkspaceTest {
 protected:
  hg::NodeId add_node(std::string text) {
    // With no id given, node_new supplies one, and the caller reads it from the returned node.
    auto node = hg::node_new(hg::NewNode{.id = std::nullopt,
                                         .workspace_id = ws,
                                         .kind = claims::static_kind(claims::kKindEvidencePdfSpan),
                                         .schema_version = {0, 1},
                                         .attrs = {{"text", std::move(text)}},
                                         .i18n = {},
                                         .created_at = std::nullopt,
                                         .created_by = hg::PrincipalId::mint()},
                             *host.registry(ws));
    EXPECT_TRUE(node && host.store(ws).append_node(*node));
    return node->id;
  }
  // Valid as it stands: one page coordinate is enough, and claim, spans and rule are left unset.
  claims::RegisterFindingRequest request() {
    claims::RegisterFindingRequest r;
    r.agent = "reviewer";
    r.explanation = "Theorem fails";
    r.severity = claims::FindingSeverity::Warning;
    r.evidence_coords = {{claims::EvidenceCoordKind::Page, "12"}};
    return r;
  }
};

TEST_F(RegisterFindingTest, RefusalsInCheckOrder) {
  // Well formed but never stored, so it passes parsing and fails only at the lookup.
  const auto missing = hg::NodeId::mint();
  struct Case {
    const char* name;
    std::function<void(claims::RegisterFindingRequest&)> edit;
    std::string message;
  } cases[] = {
      {"no coordinates first",
       [](claims::RegisterFindingRequest& r) {
         // Both fields are wrong here; the message about coordinates shows that they are checked
         // before the claim id is parsed.
         r.evidence_coords.clear();
         r.claim_id = "bad";
       },
       "bad request: evidence_coords must contain at least one entry"},
      {"empty claim id", [](claims::RegisterFindingRequest& r) { r.claim_id = ""; },
       "bad request: bad claim_id ``: invalid ULID: invalid length"},
      {"bad span id", [](claims::RegisterFindingRequest& r) { r.span_ids = {"01ARZ3NDEKTSV4RRFFQ69G5FAU"}; },
       "bad request: bad span_id `01ARZ3NDEKTSV4RRFFQ69G5FAU`: invalid ULID: invalid character"},
      {"unresolved claim",
       [&](claims::RegisterFindingRequest& r) {
         // The id goes in as lower case but the expected message quotes the upper-case form: the
         // refusal prints the parsed id, not the caller's text.
         std::string lower = missing.to_string();
         for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         r.claim_id = lower;
       },
       "bad request: claim_id `" + missing.to_string() + "` does not resolve in workspace"},
      {"unresolved span", [&](claims::RegisterFindingRequest& r) { r.span_ids = {missing.to_string()}; },
       "bad request: span_id `" + missing.to_string() + "` does not resolve in workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request();
    c.edit(req);
    auto r = register_finding(host, ws, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::BadRequest);
  }
  // Checked once after all the cases, so a single stored node or opened write section in any of
  // them fails here.
  EXPECT_EQ(nodes(), 0u);
  EXPECT_EQ(host.write_sections.load(), 0);
}

TEST_F(RegisterFindingTest, RepeatLandsOnStoredFindingAndAddsOnlyNewEdges) {
  // Holds both words of the explanation "Theorem fails", one in capitals, so the l4 check finds
  // them only if it ignores case.
  const auto span = add_node("the THEOREM fails here");
  // Also a node of the PDF span kind: claim_id has to resolve in the workspace, and the kind of
  // the node is not held against it.
  const auto claim = add_node("a claim");
  auto req = request();
  // The same span named twice gives one edge.
  req.span_ids = {span.to_string(), span.to_string()};
  auto first = register_finding(host, ws, req);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->edges_minted, 1u);
  EXPECT_EQ(first->l4.status, claims::L4Status::Consistent);
  EXPECT_EQ(common::json_text(*first).value(),
            "{\"finding_id\":\"" + first->finding_id +
                "\",\"edges_minted\":1,\"l1_validation\":{\"checks\":[\"node_ids_resolve\",\"evidence_coords_resolve\","
                "\"rule_id_known\",\"severity_in_enum\"],\"passed\":true},\"l3_status\":\"no_rules_in_library\","
                "\"l3_rule_firings\":[],\"l4_status\":\"consistent\",\"l4_divergent_phrases\":[]}");

  auto again = req;
  // Explanation, claim and rule all differ from the first request, yet the finding id stays the
  // same, so none of them is part of the identity. Neither "lemma" nor "wrong" occurs in the span
  // text, which makes this call divergent.
  again.explanation = "Lemma wrong";
  again.claim_id = claim.to_string();
  // An empty rule id still counts as given and gets its own edge; an unset one gets none.
  again.rule_id = "";
  auto second = register_finding(host, ws, again);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->finding_id, first->finding_id);
  EXPECT_EQ(second->edges_minted, 2u);  // claim and rule; the span edge is stored
  EXPECT_EQ(second->l4.status, claims::L4Status::Divergent);
  EXPECT_EQ(second->l4.divergent_phrases, (std::vector<std::string>{"lemma", "wrong"}));

  const auto id = *hg::NodeId::parse(first->finding_id);
  auto stored = host.store(ws).get_node(id);
  ASSERT_TRUE(stored && *stored);
  // The stored node keeps the first call's values, although the l4 status above was worked out
  // from the second call's explanation.
  EXPECT_EQ((*stored)->attrs["explanation"], "Theorem fails");
  EXPECT_TRUE((*stored)->attrs["rule_id"].is_null());
  auto edges = host.store(ws).edges_from(id);
  ASSERT_TRUE(edges.has_value());
  // One span edge from the first call, then a claim edge and a rule edge from the second.
  ASSERT_EQ(edges->size(), 3u);
  for (const auto& e : *edges)
    if (e.kind.str() == claims::kKindFindingAcknowledgedRule) {
      // The rule resolves to no node, so the edge points back at the finding and carries the rule
      // id in its attributes.
      EXPECT_EQ(e.targets, std::vector<hg::NodeId>{id});
      EXPECT_EQ(e.attrs, (nlohmann::json{{"registry_resolved", false}, {"rule_id", ""}}));
    }

  // The same request once more: all three edges are stored, so nothing is minted.
  auto exact = register_finding(host, ws, again);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->edges_minted, 0u);

  auto reordered = req;
  // A line coordinate now precedes the page one. Coordinates do take part in the identity, so this
  // is another finding.
  reordered.evidence_coords = {{claims::EvidenceCoordKind::Line, "3"}, {claims::EvidenceCoordKind::Page, "12"}};
  auto other = register_finding(host, ws, reordered);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->finding_id, first->finding_id);
}

}  // namespace
}  // namespace velmora::daemon::engine
