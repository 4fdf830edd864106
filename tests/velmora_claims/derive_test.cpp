/*
 * Pins the identifiers derived for nodes and edges, along with the text of the fixed kinds. The
 * identifiers are computed purely from their inputs, so a change to the hashed bytes or their
 * order shows up here as a different ULID. Fixed expected values catch this where comparing two
 * fresh results would not.
 */
#include <gtest/gtest.h>

#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"

namespace vc = velmora::claims;
using velmora::hypergraph_core::NodeId;

namespace {
// For literals only: the text must be a valid ULID, since the result is dereferenced directly.
NodeId nid(const char* t) { return *NodeId::parse(t); }
}  // namespace

// Expected values: the first 16 bytes of b3sum over the same input bytes,
// written as ULID text.
TEST(DeriveTest, GoldenNodeIds) {
  struct Row {
    const char* name;
    std::string first, second, expected;
  };
  const Row rows[] = {
      {"two empty inputs hash one zero byte", "", "", "1D7BFDZW8VC7RMS23E6PQT0DKK"},
      {"claim key and payload", "ws::claim::src::hash", R"({"text":"x"})", "5Y0AYYCV4ECYNWDPRF1QKC64GK"},
      {"swapped", R"({"text":"x"})", "ws::claim::src::hash", "0MMT1QVJ33HP8WCJZXZJEA4EMS"},
      {"lean decl", "velmora.evidence.lean_declproj", "Foo.bar", "78Y75RNN5CPY3E6DKD2FZS1TWP"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto id = vc::derive_node_id(row.first, row.second);
    EXPECT_EQ(id.to_string(), row.expected);
    // The text form loses nothing: parsing it gives back the same identifier.
    EXPECT_EQ(*NodeId::parse(id.to_string()), id);
  }
  // Moving a byte across the separator changes the identifier.
  EXPECT_NE(vc::derive_node_id("ab", "c"), vc::derive_node_id("a", "bc"));
}

TEST(DeriveTest, GoldenEdgeIds) {
  auto a = nid("01ARZ3NDEKTSV4RRFFQ69G5FAV"), b = nid("7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(vc::derive_edge_id(a, vc::kKindClaimEvidencedBy, b).to_string(), "0QA78Z2EWCKSE8JRJYNJ2TQNZ8");
  // Source and target swapped: direction is part of the identifier.
  EXPECT_EQ(vc::derive_edge_id(b, vc::kKindClaimEvidencedBy, a).to_string(), "2GFNQZZ3VNKWGQAJCXGPEH8DP6");
  EXPECT_EQ(vc::derive_edge_id(a, vc::kKindClaimEvidencedBy, b), vc::derive_edge_id(a, vc::kKindClaimEvidencedBy, b));
}

TEST(KindsTest, FixedKindConstructors) {
  EXPECT_EQ(vc::kind_finding().str(), "velmora.finding");
  EXPECT_EQ(vc::kind_claim_verification_anchor().str(), "velmora.claim.verification_anchor");
  EXPECT_EQ(vc::kind_finding_bound_to_span().str(), "velmora.finding.bound_to_span");
  EXPECT_EQ(vc::kind_finding_bound_to_claim().str(), "velmora.finding.bound_to_claim");
  EXPECT_EQ(vc::kind_finding_acknowledged_rule().str(), "velmora.finding.acknowledged_rule");
  for (auto k : vc::kCodeItemKinds) EXPECT_TRUE(velmora::hypergraph_core::is_valid_schema_kind(k)) << k;
}
