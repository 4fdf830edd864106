// Claim authoring against a real workspace store: identity, speaker labels,
// evidence edges, write order and failures.
#include "velmora_daemon/engine/claims_author.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/internal/store_impl.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_claims/principal.hpp"
#include "velmora_daemon/engine/test_host.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = velmora::hypergraph_core;
using claims::EvidenceRef;

// Tests work on one workspace, ws. The nodes() and edges() counts are how they tell a new write
// from one that landed on an existing row.
class AuthorClaimTest : public testing::OneWorkspaceTest {
 protected:
  // Stores a node through the host, not through author_claim, so that evidence targets exist
  // before a claim refers to them. The kind is copied into a string first because a string_view
  // need not end in a NUL.
  hg::NodeId add_node(std::string_view kind, nlohmann::json attrs) {
    return host.append_node(ws, std::string(kind).c_str(), std::move(attrs)).id;
  }

  // Sets the text alone; the kind keeps its default, kKindClaimAssertion, and each test adds the
  // label, evidence or source document it needs.
  claims::ClaimCreateRequest request(std::string text = "Water boils at 100 C at sea level.") {
    claims::ClaimCreateRequest r;
    r.text = std::move(text);
    return r;
  }
};

// The speaker is part of a claim's identity. A label gives the same principal on each call, so a
// repeated request gets the same id and stores nothing new. Without a label each call gets a
// principal of its own, so equal requests become separate claims.
TEST_F(AuthorClaimTest, SameRequestWithLabelIsOneClaimWithoutLabelTwo) {
  auto req = request();
  req.speaker_label = "alice";
  auto first = author_claim(host, ws, req);
  auto second = author_claim(host, ws, req);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(nodes(), 1u);

  auto anon = request();
  auto a = author_claim(host, ws, anon);
  auto b = author_claim(host, ws, anon);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // One labelled claim plus two anonymous ones.
  EXPECT_EQ(nodes(), 3u);
}

TEST_F(AuthorClaimTest, StoredAttrsAndIdentity) {
  // The surrounding spaces must survive: the text is stored as given and only tested for being
  // blank.
  auto req = request("  padded  ");
  req.speaker_label = "";
  auto id = author_claim(host, ws, req);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto node = store().get_node(*id);
  // The first test is that the lookup worked, the second that it found a node.
  ASSERT_TRUE(node && *node);
  const auto& attrs = (*node)->attrs;
  // The five attributes checked below and the speaker. A missing source document is stored as an
  // explicit null, so the key is there either way.
  EXPECT_EQ(attrs.size(), 6u);
  EXPECT_EQ(attrs["text"], "  padded  ");
  EXPECT_EQ(attrs["provenance"], "manual");
  EXPECT_EQ(attrs["lang"], "en");
  EXPECT_EQ(attrs["verified"], false);
  EXPECT_TRUE(attrs["source_doc"].is_null());
  EXPECT_EQ((*node)->kind.str(), claims::kKindClaimAssertion);
  EXPECT_EQ((*node)->schema_version, (hg::SchemaVersion{0, 1}));
  const auto speaker = hg::PrincipalId::parse(attrs["speaker"].get<std::string>());
  ASSERT_TRUE(speaker.has_value());
  // The principal is recorded twice, as text in the attributes and as the node's creator, and the
  // two must agree.
  EXPECT_EQ((*node)->created_by, *speaker);
  // The id can be worked out again from the workspace, the request, the speaker and the stored
  // attributes, with no random part beyond the speaker.
  EXPECT_EQ(*id, claim_node_id(ws, req, *speaker, attrs));

  // Trimming changes the identity; so does the source document.
  auto trimmed = req;
  trimmed.text = "padded";
  auto other = author_claim(host, ws, trimmed);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *id);
  // Starts again from req, not from trimmed, so the source document is the only difference from
  // the first claim.
  auto with_doc = req;
  with_doc.source_doc = "doc-1";
  auto doc_id = author_claim(host, ws, with_doc);
  ASSERT_TRUE(doc_id.has_value());
  EXPECT_NE(*doc_id, *id);
}

TEST_F(AuthorClaimTest, SpeakerLabelIsStableAcrossCallsAndRestarts) {
  auto alice = claims::principal_for_label(store(), "alice");
  auto bob = claims::principal_for_label(store(), "bob");
  ASSERT_TRUE(alice && bob);
  EXPECT_NE(*alice, *bob);
  // The mapping from label to principal is a row in principal_labels, so it must outlast the store
  // object that wrote it.
  host.reopen();
  auto again = claims::principal_for_label(store(), "alice");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *alice);

  auto req = request();
  req.speaker_label = "alice";
  // author_claim has to resolve the label through that same mapping and not mint a principal of
  // its own.
  auto id = author_claim(host, ws, req);
  ASSERT_TRUE(id.has_value());
  auto node = store().get_node(*id);
  ASSERT_TRUE(node && *node);
  EXPECT_EQ((*node)->attrs["speaker"], alice->to_string());
}

// The label's SQL runs on the store's own connection, serialised with its
// appends, rather than on a second connection that would wait for SQLite's
// file lock against them and fail a busy request.
TEST_F(AuthorClaimTest, LabelStatementsRunOnTheStoreConnection) {
  // Filled by the trace callback through a raw pointer, so it must outlive the tracing, which is
  // switched off below before the vector goes away.
  std::vector<std::string> seen;
  {
    // The connection is held just for this block; author_claim needs it for its own statements.
    auto conn = hg::internal::hold_connection(store());
    // The trace sees statements of this one connection. SQL run on a second connection would be
    // absent from the list, and the checks at the end would fail.
    sqlite3_trace_v2(
        conn.get().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* out, void* stmt, void*) {
          // sqlite3_sql gives the statement with its placeholders unexpanded, which is why the
          // expected texts contain ?1 and ?2 and not the label.
          if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)))
            static_cast<std::vector<std::string>*>(out)->push_back(sql);
          return 0;
        },
        &seen);
  }
  auto req = request();
  req.speaker_label = "new speaker";
  auto id = author_claim(host, ws, req);
  {
    auto conn = hg::internal::hold_connection(store());
    sqlite3_trace_v2(conn.get().raw(), 0, nullptr, nullptr);
  }
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto ran = [&](std::string_view prefix) {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  };
  // A label not seen before causes both a lookup and an insert. Whole statements are not compared,
  // just their beginnings, and their order is not checked.
  EXPECT_TRUE(ran("SELECT principal_id FROM principal_labels WHERE label = ?1"));
  EXPECT_TRUE(ran("INSERT INTO principal_labels (label, principal_id) VALUES (?1, ?2)"));
  EXPECT_TRUE(ran("INSERT INTO nodes"));
}

TEST_F(AuthorClaimTest, MalformedStoredPrincipalFails) {
  // A ULID has 26 characters. The first value has 25 and fails on length; the second has 26 but
  // ends in U, a letter Crockford's base 32 leaves out, and fails on the character.
  struct Case {
    const char* stored;
    const char* ending;
  } cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", "stored principal_id is malformed: invalid ULID: invalid length"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", "stored principal_id is malformed: invalid ULID: invalid character"},
  };
  const auto file = host.workspace_file(ws);
  ASSERT_TRUE(claims::principal_for_label(store(), "seed").has_value());  // creates the table
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // principal_for_label stores well-formed ids, so the bad row has to be written with plain SQL
    // through a separate connection.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The same value serves as label and as principal id, so each case gets its own row and its
    // label finds it again. Neither value contains a quote, so joining the strings gives valid
    // SQL.
    const std::string sql = std::string("INSERT INTO principal_labels (label, principal_id) VALUES ('") + c.stored +
                            "', '" + c.stored + "')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the claim is authored, so this connection holds no lock on the file when the
    // store uses it.
    sqlite3_close(db);

    auto req = request();
    req.speaker_label = c.stored;
    auto id = author_claim(host, ws, req);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), std::string("claims: invalid claim shape: ") + c.ending);
    EXPECT_EQ(id.error().kind(), EngineError::Kind::Claims);
  }
  // The speaker is resolved before anything is appended, so a bad principal leaves no claim
  // behind.
  EXPECT_EQ(nodes(), 0u);
}

TEST_F(AuthorClaimTest, EachEvidenceKindBindsOneSupportingManualEdge) {
  // The node holds y positions as fractions and the reference as whole thousandths: 1.5 matches
  // 1500 and 2.0 matches 2000.
  const auto span = add_node(claims::kKindEvidencePdfSpan, {{"path", "a.pdf"}, {"page", 3}, {"y0", 1.5}, {"y1", 2.0}});
  const auto code = add_node("velmora.code.fn", {{"canonical_path", "crate::f"}});
  // The reference names a file and two lines, which match the first number of begin and end, 10
  // and 12. The second numbers, 0 and 4, are not part of it.
  const auto doc = add_node(claims::kKindCodeDocBlock,
                            {{"span", {{"file", "src/lib.rs"}, {"begin", {10, 0}}, {"end", {12, 4}}}}});
  // A node_id reference may point at a node of a kind that is not evidence in itself.
  const auto any = add_node("test.note", {{"text", "x"}});
  struct Case {
    const char* name;
    EvidenceRef ref;
    hg::NodeId target;
  } cases[] = {
      {"node_id", {EvidenceRef::NodeId{any.to_string()}}, any},
      {"pdf_span", {EvidenceRef::PdfSpan{"a.pdf", 3, 1500, 2000}}, span},
      {"code_path", {EvidenceRef::CodePath{"crate::f"}}, code},
      {"doc_path", {EvidenceRef::DocPath{"src/lib.rs", 10, 12}}, doc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(std::string("claim bound by ") + c.name);
    req.speaker_label = "alice";
    req.evidence = {c.ref, c.ref};  // a repeat lands on the same edge
    auto id = author_claim(host, ws, req);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    auto out = store().edges_from(*id);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 1u);
    const auto& e = out->front();
    EXPECT_EQ(e.kind.str(), claims::kKindClaimEvidencedBy);
    EXPECT_EQ(e.targets, std::vector<hg::NodeId>{c.target});
    EXPECT_EQ(e.attrs, (nlohmann::json{{"role", "supports"}, {"manual", true}}));
    // The edge id follows from the claim, the edge kind and the target alone, which is why naming
    // the same evidence twice leaves one edge.
    EXPECT_EQ(e.id, claims::derive_edge_id(*id, claims::kKindClaimEvidencedBy, c.target));
    auto node = store().get_node(*id);
    // The edge is credited to the claim's speaker, like the claim itself.
    EXPECT_EQ(e.created_by, (*node)->created_by);
  }
}

TEST_F(AuthorClaimTest, UnresolvedReferenceWritesNothing) {
  const auto any = add_node("test.note", {{"text", "x"}});
  auto req = request();
  // The first reference resolves and the second does not. References are all resolved before the
  // first write, so the good one must not leave a claim or an edge behind.
  req.evidence = {{EvidenceRef::NodeId{any.to_string()}}, {EvidenceRef::PdfSpan{"missing.pdf", 1, 0, 10}}};
  const auto before_nodes = nodes();
  auto id = author_claim(host, ws, req);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "claims: evidence not found: no pdf_span at missing.pdf#p1#y0-10");
  EXPECT_EQ(nodes(), before_nodes);
  EXPECT_EQ(edges(), 0u);
  // The sync belongs after a successful write, so it must not have been called at all.
  EXPECT_TRUE(host.synced.empty());
}

TEST_F(AuthorClaimTest, FailingSyncLeavesTheClaimWholeAndRetryStoresNothingNew) {
  const auto any = add_node("test.note", {{"text", "x"}});
  const auto other = add_node("test.note", {{"text", "y"}});
  auto req = request();
  req.speaker_label = "alice";
  req.evidence = {{EvidenceRef::NodeId{any.to_string()}}, {EvidenceRef::NodeId{other.to_string()}}};
  // The host returns this error from its sync step, which stands for a failure after the store has
  // already been written.
  host.fail_sync = EngineError::retrieval(retrieval::RetrievalError::invariant("embedder down"));
  auto failed = author_claim(host, ws, req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Retrieval);
  EXPECT_EQ(failed.error().message(), "retrieval: invariant: embedder down");
  ASSERT_EQ(host.synced.size(), 1u);
  // The write lock must still be held during the sync, so no other writer can come between the
  // append and the sync.
  EXPECT_TRUE(host.synced_under_write_lock);
  // The sync runs after the claim and its evidence are stored together.
  auto stored = store().get_node(host.synced.front());
  ASSERT_TRUE(stored && *stored);
  auto bound = store().edges_from(host.synced.front());
  ASSERT_TRUE(bound);
  // Both evidence edges are there although the call reported an error: a failed sync does not undo
  // the claim.
  EXPECT_EQ(bound->size(), 2u);

  host.fail_sync.reset();
  // Counted after the failed attempt: two notes and the claim make three nodes, with two edges.
  // The retry must leave both numbers as they are.
  const auto before = std::pair(nodes(), edges());
  // The label keeps the speaker the same, so the retry arrives at the same claim id and edge ids.
  // Without a label it would become a second claim.
  auto retried = author_claim(host, ws, req);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(*retried, host.synced.front());
  EXPECT_EQ(std::pair(nodes(), edges()), before);
}

TEST_F(AuthorClaimTest, RefusedRequests) {
  // Blank is judged by Unicode: U+3000, the ideographic space, counts as white space along with
  // tab, CR and LF. A kind needs a name on both sides of its dot, so ".claim" and "claim." fail
  // like "claim". The two refusals also differ in error kind, Claims for the text and BadRequest
  // for the schema kind.
  struct Case {
    const char* name;
    std::string text;
    std::string kind;
    std::string message;
    EngineError::Kind error_kind;
  } cases[] = {
      {"blank text", " \t\r\n\u3000", std::string(claims::kKindClaimAssertion),
       "claims: invalid claim shape: text is empty", EngineError::Kind::Claims},
      {"empty text", "", std::string(claims::kKindClaimAssertion), "claims: invalid claim shape: text is empty",
       EngineError::Kind::Claims},
      {"undotted kind", "t", "claim",
       "bad request: kind: schema kind 'claim' is malformed; expected 'namespace.local-name'",
       EngineError::Kind::BadRequest},
      {"leading dot", "t", ".claim",
       "bad request: kind: schema kind '.claim' is malformed; expected 'namespace.local-name'",
       EngineError::Kind::BadRequest},
      {"trailing dot", "t", "claim.",
       "bad request: kind: schema kind 'claim.' is malformed; expected 'namespace.local-name'",
       EngineError::Kind::BadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(c.text);
    req.kind = c.kind;
    req.speaker_label = std::string("label for ") + c.name;
    auto id = author_claim(host, ws, req);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), c.message);
    EXPECT_EQ(id.error().kind(), c.error_kind);
  }
  // No case may leave a node behind, so text and kind are both checked ahead of the append.
  EXPECT_EQ(nodes(), 0u);
}

TEST_F(AuthorClaimTest, UnknownWorkspaceTouchesNothing) {
  // A freshly minted id that the host has never been told about.
  const auto other = hg::WorkspaceId::mint();
  auto id = author_claim(host, other, request());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "workspace not found: " + other.to_string());
  EXPECT_EQ(id.error().kind(), EngineError::Kind::UnknownWorkspace);
  // The workspace is looked up before a write section is entered, so an unknown one never makes
  // other writers wait.
  EXPECT_EQ(host.write_sections.load(), 0);
}

}  // namespace
}  // namespace velmora::daemon::engine
