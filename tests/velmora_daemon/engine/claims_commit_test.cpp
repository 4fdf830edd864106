// Claim commit and provenance lookup against a real workspace store.
#include <gtest/gtest.h>

#include "hypergraph_core/construct.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_daemon/engine/claims_author.hpp"
#include "velmora_daemon/engine/claims_commit.hpp"
#include "velmora_daemon/engine/claims_provenance.hpp"
#include "velmora_daemon/engine/test_host.hpp"
#include "test_nodes.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = velmora::hypergraph_core;
using claims::EvidenceRef;

// Dereferences the parse result without checking it, so the text must be a well-formed
// 26-character ULID. Fixed ids let the golden test write its expected JSON out literally.
hg::NodeId nid(const char* text) { return *hg::NodeId::parse(text); }

// The base fixture supplies the host, the workspace `ws` and its store. `add_node` and `add_edge`
// write straight to that store and so can build any graph, cycles included, while `claim` goes
// through the real authoring call.
class ClaimGraphTest : public testing::OneWorkspaceTest {
 protected:
  // Without an id the choice is left to the append helper; tests that compare whole JSON texts
  // pass one.
  hg::NodeId add_node(std::string_view kind, nlohmann::json attrs, std::optional<hg::NodeId> id = std::nullopt) {
    return testing::append_test_node(store(), ws, kind, std::move(attrs), *host.registry(ws), id).id;
  }

  hg::EdgeId add_edge(std::string_view kind, hg::NodeId from, hg::NodeId to, nlohmann::json attrs) {
    // The edge id is derived from source, kind and target, so the same triple gives the same id
    // each time. The provenance test relies on the returned id to fill in its expected text.
    auto k = *hg::SchemaKind::make(std::string(kind));
    auto edge = hg::edge_new(hg::NewEdge{.id = claims::derive_edge_id(from, k.str(), to),
                                         .workspace_id = ws,
                                         .kind = k,
                                         .schema_version = {0, 1},
                                         .source = from,
                                         .targets = {to},
                                         .attrs = std::move(attrs),
                                         .created_at = 1700000000,
                                         .created_by = hg::PrincipalId::from_u128(1)},
                             *host.registry(ws));
    // EXPECT is used because gtest's ASSERT macros only work in functions that return void.
    EXPECT_TRUE(edge.has_value());
    EXPECT_TRUE(store().append_edge(*edge).has_value());
    return edge->id;
  }

  // Authors a claim with no evidence, so it starts without any evidence edge and a following
  // commit adds the first edges.
  hg::NodeId claim(std::string text) {
    claims::ClaimCreateRequest req;
    req.text = std::move(text);
    auto id = author_claim(host, ws, req);
    EXPECT_TRUE(id.has_value());
    return *id;
  }
};

TEST_F(ClaimGraphTest, CommitWithoutEvidenceAddsAnchorAndVerification) {
  const auto c = claim("a claim");
  // Authoring has already synced nodes through the host. Clearing the list here leaves only what
  // the commit itself syncs for the check further down.
  host.synced.clear();
  auto r = commit_claim(host, ws, c, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(common::json_text(*r).value(), "{\"claim_id\":\"" + c.to_string() + "\",\"edges_added\":1}");

  // The anchor's id follows from a key holding the claim id and from its attributes as JSON text.
  // The test can therefore compute it independently, and a repeated commit arrives at the same
  // node instead of a new one.
  const auto anchor_id =
      claims::derive_node_id("verification_anchor::" + c.to_string(), "{\"claim_id\":\"" + c.to_string() + "\"}");
  auto anchor = store().get_node(anchor_id);
  ASSERT_TRUE(anchor && *anchor);
  EXPECT_EQ((*anchor)->kind.str(), claims::kKindClaimVerificationAnchor);
  EXPECT_EQ((*anchor)->attrs, (nlohmann::json{{"claim_id", c.to_string()}}));
  // The commit syncs the new anchor alone; the claim node is not synced a second time.
  EXPECT_EQ(host.synced, std::vector<hg::NodeId>{anchor_id});

  // With no evidence given, the verification edge is the claim's only outgoing edge, matching the
  // `edges_added` of 1 above.
  auto out = store().edges_from(c);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().kind.str(), claims::kKindClaimVerification);
  EXPECT_EQ(out->front().targets, std::vector<hg::NodeId>{anchor_id});
  // `verified_at` holds the literal word "now", not a time, which keeps the edge's attributes
  // identical from one commit to the next.
  EXPECT_EQ(out->front().attrs, (nlohmann::json{{"verified_at", "now"}}));
}

// `edges_added` counts the edges a commit asks for, not the rows that are new in the store. Three
// references plus the verification edge report 4, although duplicates collapse and only 3 edges
// exist afterwards.
TEST_F(ClaimGraphTest, CommitIsIdempotentAndCountsStoredEdges) {
  const auto span = add_node(claims::kKindEvidencePdfSpan, {{"path", "p.pdf"}, {"page", 1}, {"y0", 0}, {"y1", 1}});
  const auto note = add_node("test.note", {{"text", "n"}});
  claims::ClaimCreateRequest req;
  req.text = "bound at authoring";
  req.evidence = {{EvidenceRef::NodeId{note.to_string()}}};
  // Authoring already binds the note, so its evidence edge exists before the first commit and the
  // later reference to it adds no row.
  auto c = author_claim(host, ws, req);
  ASSERT_TRUE(c.has_value());

  // The first two references are equal on purpose: both lead to one span edge. The third repeats
  // the note bound at authoring.
  const std::vector<EvidenceRef> refs = {{EvidenceRef::PdfSpan{"p.pdf", 1, 0, 1000}},
                                         {EvidenceRef::PdfSpan{"p.pdf", 1, 0, 1000}},
                                         {EvidenceRef::NodeId{note.to_string()}}};
  auto first = commit_claim(host, ws, *c, refs);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->edges_added, 4u);  // three references and the verification edge
  const auto stored_nodes = nodes();
  const auto stored_edges = edges();
  EXPECT_EQ(stored_edges, 3u);  // note (from authoring), span, verification

  // The repeat must give the same answer as the first commit, including the count of 4, while node
  // and edge totals stay where they were.
  auto second = commit_claim(host, ws, *c, refs);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(common::json_text(*second).value(), common::json_text(*first).value());
  EXPECT_EQ(nodes(), stored_nodes);
  EXPECT_EQ(edges(), stored_edges);
  (void)span;
}

TEST_F(ClaimGraphTest, CommitFailures) {
  const auto c = claim("a claim");
  const auto note = add_node("test.note", {{"text", "n"}});

  // A freshly minted id is well formed but names no node, so the call passes parsing and fails at
  // the claim lookup.
  const auto missing = hg::NodeId::mint();
  auto absent = commit_claim(host, ws, missing, {});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "document not found: " + missing.to_string());
  EXPECT_EQ(absent.error().kind(), EngineError::Kind::UnknownDocument);

  // The second of three references fails: nothing is stored, not even the
  // first reference's edge.
  const auto nodes_before = nodes();
  const auto edges_before = edges();
  // All references have to be resolved before the first write for this to hold. The node count is
  // compared too, because the verification anchor would be a node of its own.
  auto partial = commit_claim(host, ws, c,
                              {{EvidenceRef::NodeId{note.to_string()}},
                               {EvidenceRef::CodePath{"crate::missing"}},
                               {EvidenceRef::NodeId{note.to_string()}}});
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().message(), "claims: evidence not found: no code item with path crate::missing");
  EXPECT_EQ(partial.error().kind(), EngineError::Kind::Claims);
  EXPECT_EQ(edges(), edges_before);
  EXPECT_EQ(nodes(), nodes_before);

  // The claim exists in `ws`, but the error names the workspace that could not be found, not the
  // claim.
  const auto other = hg::WorkspaceId::mint();
  auto unknown = commit_claim(host, other, c, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "workspace not found: " + other.to_string());
}

// Compares the whole dumped text, so key order matters: nlohmann's default object type keeps keys
// sorted. Claim A derives from B, and both cite the same span, which is written out in full under
// each.
TEST_F(ClaimGraphTest, ProvenanceGoldenJson) {
  const auto a = add_node(claims::kKindClaimAssertion, {{"text", "A"}, {"provenance", "typed"}, {"verified", true}},
                          nid("01J00000000000000000000001"));
  // B sets neither `provenance` nor `verified`, so the answer must fill in "manual" and false.
  const auto b = add_node(claims::kKindClaimAssertion, {{"text", "B"}}, nid("01J00000000000000000000002"));
  const auto s = add_node(claims::kKindEvidencePdfSpan, {{"text", "span text"}}, nid("01J00000000000000000000003"));
  const auto e1 = add_edge(claims::kKindClaimEvidencedBy, a, s, {{"role", "supports"}, {"manual", true}});
  add_edge(claims::kKindClaimDerivedFrom, a, b, nlohmann::json::object());
  // This edge has no attributes either; the answer reports its role as "supports" and `manual` as
  // false.
  const auto e3 = add_edge(claims::kKindClaimEvidencedBy, b, s, nlohmann::json::object());

  auto got = get_provenance(host, ws, a);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::string span = R"({"kind":"velmora.evidence.pdf_span","node_id":"01J00000000000000000000003","text":"span text"})";
  const std::string want =
      R"({"claim":{"kind":"velmora.claim.assertion","node_id":"01J00000000000000000000001","provenance":"typed","text":"A","verified":true},)"
      R"("derived_from":[{"claim":{"kind":"velmora.claim.assertion","node_id":"01J00000000000000000000002","provenance":"manual","text":"B","verified":false},)"
      R"("derived_from":[],"evidence":[{"edge_id":")" +
      e3.to_string() + R"(","manual":false,"role":"supports","span":)" + span + R"(}]}],)" +
      R"("evidence":[{"edge_id":")" + e1.to_string() + R"(","manual":true,"role":"supports","span":)" + span + "}]}";
  EXPECT_EQ(got->dump(), want);
}

// A and B derive from each other, so only a depth limit ends the walk. From the root A the chain
// goes B, A, B, and the third level has an empty `derived_from`.
TEST_F(ClaimGraphTest, ProvenanceCycleStopsAtDepthThree) {
  const auto a = add_node(claims::kKindClaimAssertion, {{"text", "A"}});
  const auto b = add_node(claims::kKindClaimAssertion, {{"text", "B"}});
  add_edge(claims::kKindClaimDerivedFrom, a, b, nlohmann::json::object());
  add_edge(claims::kKindClaimDerivedFrom, b, a, nlohmann::json::object());
  auto got = get_provenance(host, ws, a);
  ASSERT_TRUE(got.has_value());
  int depth = 0;
  // The pointer walks into the answer held by `got`, which outlives the loop, so no level is
  // copied.
  const nlohmann::json* level = &*got;
  while (!(*level)["derived_from"].empty()) {
    level = &(*level)["derived_from"][0];
    ++depth;
  }
  EXPECT_EQ(depth, 3);
}

TEST_F(ClaimGraphTest, ProvenanceFailures) {
  // Unlike a commit, which answers UnknownDocument for an absent claim, provenance reports it as a
  // Claims error with unresolved evidence.
  const auto missing = hg::NodeId::mint();
  auto absent = get_provenance(host, ws, missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "claims: evidence not found: claim " + missing.to_string());
  EXPECT_EQ(absent.error().kind(), EngineError::Kind::Claims);

  const auto other = hg::WorkspaceId::mint();
  // Neither the workspace nor the claim exists here. The workspace message wins, which shows that
  // the workspace is looked up first.
  auto unknown = get_provenance(host, other, missing);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "workspace not found: " + other.to_string());
}

}  // namespace
}  // namespace velmora::daemon::engine
