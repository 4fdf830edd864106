// No-findings attestations: derived identity, scope edges and their count.
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "velmora_claims/kinds.hpp"
#include "velmora_daemon/engine/test_host.hpp"
#include "velmora_daemon/engine/findings_attest.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = velmora::hypergraph_core;

// Registers no-findings attestations in a one-workspace host and checks how their identity is
// derived and how many scope edges each call adds. The agent and the set of scope ids decide the
// attestation id, while the order and letter case of the ids and the summary text do not. Tests go
// through attest(), which expects success; the refusal test calls the engine function directly.
class NoFindingsTest : public testing::OneWorkspaceTest {
 protected:
  std::string a = hg::NodeId::mint().to_string();
  std::string b = hg::NodeId::mint().to_string();

  RegisterNoFindingsResult attest(std::vector<std::string> ids, std::string summary = "scanned", std::string agent = "rev") {
    auto r = register_no_findings(host, ws, {std::move(agent), std::move(summary), std::move(ids)});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // A failed call is reported above and yields an empty result, so the test goes on without
    // reading a missing value.
    return r.value_or(RegisterNoFindingsResult{});
  }
};

TEST_F(NoFindingsTest, IdentityAndEdgeCounts) {
  auto empty = attest({});
  EXPECT_EQ(empty.edges_minted, 0u);

  auto first = attest({b, a});
  EXPECT_EQ(first.edges_minted, 2u);
  EXPECT_NE(first.attestation_id, empty.attestation_id);

  // ULIDs parse in either case, so the lower-case id must land on the same attestation.
  std::string lower = a;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto reordered = attest({lower, b}, "another summary");
  EXPECT_EQ(reordered.attestation_id, first.attestation_id);
  EXPECT_EQ(reordered.edges_minted, 0u);
  auto stored = host.store(ws).get_node(*hg::NodeId::parse(first.attestation_id));
  ASSERT_TRUE(stored && *stored);
  // The repeat changed nothing stored: the first call's summary and its order of ids remain.
  EXPECT_EQ((*stored)->attrs["scope_summary"], "scanned");
  EXPECT_EQ((*stored)->attrs["scope_node_ids"], (nlohmann::json{b, a}));
  EXPECT_EQ((*stored)->kind.str(), claims::kKindNoFindingsAttestation);

  // One edge per distinct id: {a, a} mints one, not two.
  auto twice = attest({a, a});
  EXPECT_NE(twice.attestation_id, first.attestation_id);
  EXPECT_EQ(twice.edges_minted, 1u);
  EXPECT_NE(attest({a}, "scanned", "other agent").attestation_id, attest({a}).attestation_id);
  EXPECT_EQ(common::json_text(twice).value(), "{\"attestation_id\":\"" + twice.attestation_id + "\",\"edges_minted\":1}");
}

TEST_F(NoFindingsTest, BadScopeEntryStoresNothing) {
  // The second id has 25 characters where a ULID has 26; the valid one before it must not be
  // stored either.
  auto r = register_no_findings(host, ws, {"rev", "s", {a, "01ARZ3NDEKTSV4RRFFQ69G5FA"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bad request: bad scope_node_id `01ARZ3NDEKTSV4RRFFQ69G5FA`: invalid ULID: invalid length");
  EXPECT_EQ(r.error().kind(), EngineError::Kind::BadRequest);
  EXPECT_EQ(nodes(), 0u);
  EXPECT_EQ(host.write_sections.load(), 0);
}

}  // namespace
}  // namespace velmora::daemon::engine
