// The claim and finding tools through their routes: the engine's request
// built from each argument record (its refusals before the engine runs, its
// defaults, every enumeration value) and the answers of a round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "engine_server.hpp"
#include "velmora_claims/kinds.hpp"

namespace velmora::daemon::mcp {
namespace {

namespace hg = velmora::hypergraph_core;
using nlohmann::json;

// Reads the engine's store directly, beside the tools, so that a test can set what a tool answered
// against what was stored. Nodes a test needs go in through add_node, requests go through call()
// or answer(), and the ids in the answers lead back to stored nodes through stored_attrs().
class ClaimTools : public testing::EngineServerTest {
 protected:
  std::uint64_t stored_nodes() { return *store().count_nodes(ws_); }
  // The id must be a JSON string holding a well-formed node id. The lookup result has two layers,
  // the read itself and the node inside it; if either is empty the test is marked failed and a
  // null value comes back, so the caller's comparisons still run.
  json stored_attrs(const json& id_text) {
    auto node = store().get_node(*hg::NodeId::parse(id_text.get<std::string>()));
    EXPECT_TRUE(node && *node);
    return node && *node ? (*node)->attrs : json();
  }
};

// Rows with two faults fix the order of the checks: a commit with claim_id "x" and bad evidence
// reports the id, and an author call with bad evidence and a bad provenance name reports the
// evidence.
TEST_F(ClaimTools, RequestRefusalsStoreNothing) {
  // A well-formed id, so that the row with bad evidence gets past the claim_id check and fails on
  // the evidence instead.
  const std::string id = hg::NodeId::mint().to_string();
  const json bad_ref = json::array({{{"kind", "node"}}});
  const std::string ref_kinds = "expected one of `node_id`, `pdf_span`, `code_path`, `doc_path`, `lean_decl`";
  // The ids in the rows differ by one character: 01ARZ3NDEKTSV4RRFFQ69G5FA has 25 characters where
  // a ULID has 26, and the same text with a final U has the right length but a letter outside the
  // ULID alphabet.
  struct Case {
    const char* name;
    const char* tool;
    json args;
    std::string message;
    const char* kind;
  } cases[] = {
      {"commit, short id", "velmora_commit_claim", {{"claim_id", "01ARZ3NDEKTSV4RRFFQ69G5FA"}},
       "invalid claim_id: invalid ULID: invalid length", "claim_id"},
      {"commit, bad character", "velmora_commit_claim", {{"claim_id", "01ARZ3NDEKTSV4RRFFQ69G5FAU"}},
       "invalid claim_id: invalid ULID: invalid character", "claim_id"},
      {"commit, id before evidence", "velmora_commit_claim", {{"claim_id", "x"}, {"evidence", bad_ref}},
       "invalid claim_id: invalid ULID: invalid length", "claim_id"},
      {"commit, bad evidence", "velmora_commit_claim", {{"claim_id", id}, {"evidence", bad_ref}},
       "bad evidence: unknown variant `node`, " + ref_kinds, "evidence"},
      {"provenance, short id", "velmora_get_provenance", {{"claim_id", "01ARZ3NDEKTSV4RRFFQ69G5FA"}},
       "invalid claim_id: invalid ULID: invalid length", "claim_id"},
      {"author, provenance name", "velmora_author_claim", {{"text", "t"}, {"provenance", "Manual"}},
       "bad claim args: unknown variant `Manual`, expected one of `typed`, `manual`, `ingested`, `mined`",
       "claim_args"},
      {"author, evidence before provenance", "velmora_author_claim",
       {{"text", "t"}, {"evidence", bad_ref}, {"provenance", "Manual"}},
       "bad claim args: unknown variant `node`, " + ref_kinds, "claim_args"},
      {"finding without coordinates", "velmora_register_finding",
       {{"agent", "a"}, {"explanation", "e"}, {"severity", "info"}, {"evidence_coords", json::array()}},
       "bad request: evidence_coords must contain at least one entry", "engine_bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.tool, c.args);
    // Stops before error() is read, which is undefined on a result that holds a value.
    ASSERT_FALSE(r.has_value());
    // Compares code, message and data together, so a change in wording or in the reported kind
    // fails the row.
    EXPECT_EQ(r.error(), (McpError{-32602, c.message, json{{"kind", c.kind}}}));
  }
  // One count after the loop covers all the rows: a node stored by a refused request would remain
  // and make it nonzero.
  EXPECT_EQ(stored_nodes(), 0u);
}

TEST_F(ClaimTools, AuthorCommitProvenanceAgree) {
  // The span is stored first because the evidence below refers to it by id.
  const auto span = add_node("velmora.evidence.pdf_span", {{"text", "the measured value"}});
  const json evidence = json::array({{{"kind", "node_id"}, {"id", span.id.to_string()}}});

  const auto authored = answer("velmora_author_claim", {{"text", "A claim"}, {"evidence", evidence}, {"speaker_label", "a"}});
  const std::string claim_id = authored["claim_id"];

  // Identifiers read in either case.
  std::string lower = claim_id;
  // The lambda takes an unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto committed = call("velmora_commit_claim", {{"claim_id", lower}, {"evidence", evidence}});
  ASSERT_TRUE(committed) << committed.error().message;
  // The request carried the lower-case id, yet the answer must spell it as the author tool did.
  // Comparing the raw text also fixes the order of the keys.
  EXPECT_EQ(committed->text, "{\"claim_id\":\"" + claim_id + "\",\"edges_added\":2}");

  const auto chain = answer("velmora_get_provenance", {{"claim_id", claim_id}});
  EXPECT_EQ(chain["claim"]["node_id"], claim_id);
  // The same reference was given at authoring and again at commit, and the chain must still list
  // it once. The check also guards the index 0 below.
  ASSERT_EQ(chain["evidence"].size(), 1u);
  EXPECT_EQ(chain["evidence"][0]["span"]["node_id"], span.id.to_string());
  EXPECT_EQ(chain["evidence"][0]["manual"], true);
}

// What the caller leaves out takes the request's defaults; what it gives
// reaches the stored claim.
TEST_F(ClaimTools, AuthoredClaimCarriesDefaultsOrWhatWasGiven) {
  // The first two rows expect the same attributes, so an explicit null counts as a field left out.
  // The kind has its own member because it is stored on the node and not among its attributes.
  struct Case {
    const char* name;
    json args;
    const char* kind;
    json attrs;  // the stored attributes but text and speaker
  } cases[] = {
      {"left out", {{"text", "defaults"}}, "velmora.claim.assertion",
       {{"provenance", "manual"}, {"verified", false}, {"lang", "en"}, {"source_doc", nullptr}}},
      {"null", {{"text", "nulls"}, {"kind", nullptr}, {"provenance", nullptr}, {"lang", nullptr}, {"verified", nullptr},
                {"source_doc", nullptr}, {"speaker_label", nullptr}},
       "velmora.claim.assertion",
       {{"provenance", "manual"}, {"verified", false}, {"lang", "en"}, {"source_doc", nullptr}}},
      {"given",
       {{"text", "given"}, {"kind", "test.claim"}, {"provenance", "mined"}, {"lang", "de"}, {"verified", true},
        {"source_doc", "DOC"}},
       "test.claim", {{"provenance", "mined"}, {"verified", true}, {"lang", "de"}, {"source_doc", "DOC"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = hg::NodeId::parse(answer("velmora_author_claim", c.args)["claim_id"].get<std::string>());
    ASSERT_TRUE(id);
    auto node = store().get_node(*id);
    ASSERT_TRUE(node && *node);
    EXPECT_EQ((*node)->kind.str(), c.kind);
    // A copy, so the erasures below leave the node as it was read.
    json attrs = (*node)->attrs;
    EXPECT_EQ(attrs["text"], c.args["text"]);
    attrs.erase("text");
    attrs.erase("speaker");
    // With text compared and speaker set aside, the rest must match exactly; an attribute added to
    // stored claims fails here until the rows name it.
    EXPECT_EQ(attrs, c.attrs);
  }
}

// Every severity and coordinate kind of the argument record reaches the
// stored finding as the same name, the array form of a coordinate included,
// and the optional fields bind their edges.
TEST_F(ClaimTools, FindingFieldsReachTheStoredFinding) {
  // The finding below repeats this text as its explanation, and the status `consistent` is
  // expected for that pair of texts. Change both together.
  const auto claim = add_node("velmora.claim.assertion", {{"text", "Water boils"}});
  const auto span = add_node("velmora.evidence.pdf_span", {{"text", "at 100 C"}});
  // The second entry is the array form, [kind, value]; the stored form expected below is an object
  // like its neighbours.
  const json coords = json::array({{{"kind", "page"}, {"value", "1"}},
                                   json::array({"line", "2"}),
                                   {{"kind", "figure_id"}, {"value", "f"}},
                                   {{"kind", "equation_id"}, {"value", "e"}},
                                   {{"kind", "section_id"}, {"value", "s"}}});
  const char* severities[] = {"critical", "warning", "info"};
  for (const char* severity : severities) {
    SCOPED_TRACE(severity);
    const auto got = answer("velmora_register_finding", {{"agent", std::string("agent-") + severity},
                                                         {"explanation", "Water boils"},
                                                         {"severity", severity},
                                                         {"evidence_coords", coords},
                                                         {"claim_id", claim.id.to_string()},
                                                         {"span_ids", {span.id.to_string()}},
                                                         {"rule_id", "R1"}});
    // The call names one claim, one span and one rule, and three edges are expected.
    EXPECT_EQ(got["edges_minted"], 3);
    EXPECT_EQ(got["l4_status"], "consistent");
    const json attrs = stored_attrs(got["finding_id"]);
    EXPECT_EQ(attrs["severity"], severity);
    EXPECT_EQ(attrs["rule_id"], "R1");
    // The order of the entries counts in this comparison, while the order of keys inside an entry
    // does not.
    EXPECT_EQ(attrs["evidence_coords"], json::parse(R"([{"kind":"page","value":"1"},{"kind":"line","value":"2"},)"
                                                    R"({"kind":"figure_id","value":"f"},)"
                                                    R"({"kind":"equation_id","value":"e"},)"
                                                    R"({"kind":"section_id","value":"s"}])"));
  }
}

TEST_F(ClaimTools, NoFindingsCountsTheScopeEdgesItStores) {
  const auto scanned = add_node("velmora.claim.assertion", {{"text", "scanned"}});
  // Without scope nodes there is nothing to bind, so the count is 0. The calls below use another
  // agent, which keeps their attestation apart from this one.
  EXPECT_EQ(answer("velmora_register_no_findings", {{"agent", "a"}, {"scope_summary", "s"}})["edges_minted"], 0);
  const json args = {{"agent", "b"}, {"scope_summary", "s"}, {"scope_node_ids", {scanned.id.to_string()}}};
  const auto first = answer("velmora_register_no_findings", args);
  EXPECT_EQ(first["edges_minted"], 1);
  // Repeating the same arguments gives back the first attestation's id and 0 edges, so the count
  // tells what this call added and not what the attestation has.
  EXPECT_EQ(answer("velmora_register_no_findings", args), (json{{"attestation_id", first["attestation_id"]}, {"edges_minted", 0}}));
  EXPECT_EQ(stored_attrs(first["attestation_id"])["scope_node_ids"], json::array({scanned.id.to_string()}));
}

}  // namespace
}  // namespace velmora::daemon::mcp
