// The claim tools from argument objects to answers: argument refusals before
// the engine runs, and one author, commit, provenance round trip.
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "hypergraph_core/construct.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_daemon/engine/claims_test_host.hpp"
#include "velmora_daemon/engine/claims_tools.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = hypergraph_core;
using nlohmann::json;

// Declaration order matters: the host is built from the root's path and the workspace is added
// through the host. Destruction runs in reverse, so the directory outlives the host.
class ClaimToolsTest : public ::testing::Test {
 protected:
  testing::TempRoot root;
  testing::TestHost host{root.path()};
  hg::WorkspaceId ws = host.add_workspace();
};

TEST_F(ClaimToolsTest, ArgumentRefusalsTouchNothing) {
  // One character short of the 26 a ULID needs.
  const std::string short_id = "01ARZ3NDEKTSV4RRFFQ69G5FA";
  // The right length, but it ends in U, a letter that the ULID alphabet leaves out. The length
  // check passes and the character check refuses it.
  const std::string bad_char = "01ARZ3NDEKTSV4RRFFQ69G5FAU";
  // The tools return different success types. Each `call` drops the value and keeps only the
  // error, so that one table can hold them all. `kind` is the expected name in the error's data.
  struct Case {
    const char* name;
    std::function<std::expected<void, mcp::McpError>()> call;
    std::string message;
    const char* kind;
  } cases[] = {
      {"commit, short id",
       [&]() -> std::expected<void, mcp::McpError> {
         auto r = run_commit_claim(host, ws, short_id, json::array());
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "invalid claim_id: invalid ULID: invalid length", "claim_id"},
      {"commit, bad character",
       [&]() -> std::expected<void, mcp::McpError> {
         auto r = run_commit_claim(host, ws, bad_char, json::array());
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "invalid claim_id: invalid ULID: invalid character", "claim_id"},
      {"commit, bad evidence",
       [&]() -> std::expected<void, mcp::McpError> {
         // The claim id is well formed but names no stored claim. Getting the evidence error
         // instead of "document not found" shows that the arguments are parsed before any lookup.
         auto r = run_commit_claim(host, ws, hg::NodeId::mint().to_string(), json::array({{{"kind", "node"}}}));
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "bad evidence: unknown variant `node`, expected one of `node_id`, `pdf_span`, `code_path`, `doc_path`, "
       "`lean_decl`",
       "evidence"},
      {"provenance, short id",
       [&]() -> std::expected<void, mcp::McpError> {
         auto r = run_get_provenance(host, ws, short_id);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "invalid claim_id: invalid ULID: invalid length", "claim_id"},
      {"author, provenance name",
       [&]() -> std::expected<void, mcp::McpError> {
         // Provenance names are case-sensitive: "Manual" is refused although "manual" is among the
         // accepted names.
         auto r = run_author_claim(host, ws, json{{"text", "t"}, {"evidence", json::array()}, {"provenance", "Manual"}});
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "bad claim args: unknown variant `Manual`, expected one of `typed`, `manual`, `ingested`, `mined`",
       "claim_args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    // -32602 is JSON-RPC's code for invalid parameters.
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().data, (json{{"kind", c.kind}}));
  }
  // No refused call may even enter a write section, which is stricter than finding the store still
  // empty.
  EXPECT_EQ(host.write_sections.load(), 0);
  EXPECT_EQ(*host.store(ws).count_nodes(ws), 0u);
}

TEST_F(ClaimToolsTest, AuthorCommitProvenanceAgree) {
  // The span is appended directly to the store, because evidence given by node id must refer to a
  // node that already exists.
  auto span = hg::node_new(hg::NewNode{.id = std::nullopt,
                                       .workspace_id = ws,
                                       .kind = claims::static_kind(claims::kKindEvidencePdfSpan),
                                       .schema_version = {0, 1},
                                       .attrs = {{"text", "the measured value"}},
                                       .i18n = {},
                                       .created_at = std::nullopt,
                                       .created_by = hg::PrincipalId::mint()},
                           *host.registry(ws));
  ASSERT_TRUE(span && host.store(ws).append_node(*span));
  // The same evidence goes to authoring and to the commit, so the second binding meets an edge
  // that is already there.
  const json evidence = json::array({{{"kind", "node_id"}, {"id", span->id.to_string()}}});

  auto authored = run_author_claim(host, ws, json{{"text", "A claim"}, {"evidence", evidence}, {"speaker_label", "a"}});
  ASSERT_TRUE(authored.has_value()) << authored.error().message;
  const std::string claim_id = (*authored)["claim_id"];

  // ULID text is read without regard to case. The commit gets the id in lower case, yet its answer
  // must show the upper-case form that authoring returned.
  std::string lower = claim_id;
  // Taking the character as unsigned char matters because `std::tolower` is undefined for negative
  // values other than EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto committed = run_commit_claim(host, ws, lower, evidence);
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
  // The commit tool answers with JSON text, unlike the other two, whose answers are indexed as
  // JSON values. The count of 2 is one evidence reference plus the verification edge.
  EXPECT_EQ(*committed, "{\"claim_id\":\"" + claim_id + "\",\"edges_added\":2}");

  auto chain = run_get_provenance(host, ws, claim_id);
  ASSERT_TRUE(chain.has_value()) << chain.error().message;
  EXPECT_EQ((*chain)["claim"]["node_id"], claim_id);
  // One entry, not two: authoring and committing with the same reference share a single evidence
  // edge.
  ASSERT_EQ((*chain)["evidence"].size(), 1u);
  EXPECT_EQ((*chain)["evidence"][0]["span"]["node_id"], span->id.to_string());
  EXPECT_EQ((*chain)["evidence"][0]["manual"], true);
}

}  // namespace
}  // namespace velmora::daemon::engine
