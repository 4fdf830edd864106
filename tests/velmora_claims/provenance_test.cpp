/*
 * Builds small graphs of claims, evidence spans and edges, then checks the tree that
 * walk_provenance returns for a root claim. The walk lists a claim's evidence and follows its
 * derived_from edges for as many levels as the budget allows, giving each source claim a subtree
 * of its own. Rows the store's calls would not write are inserted as raw SQL. The later tests draw
 * the line between targets that are left out and failures that end the walk with an error.
 */
#include "velmora_claims/provenance.hpp"

#include "claims_fixture.hpp"
#include "hypergraph_core/busy_reads.hpp"
#include "hypergraph_core/canonical_json.hpp"
#include "support/log_capture.hpp"
#include "velmora_common/log.hpp"

namespace claimstest {

namespace vc = velmora::claims;

namespace {

// The claim ids along the first derived_from branch, level by level.
std::vector<std::string> spine(const vc::ProvenanceChain& c) {
  // Recursion ends at the first claim without sources, so a walk of n levels gives n + 1 ids, the
  // root included. Branches after the first are not visited, which is enough for graphs where a
  // claim has one source.
  std::vector<std::string> out{c.claim.node_id};
  if (!c.derived_from.empty()) {
    auto rest = spine(c.derived_from[0]);
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

}  // namespace

class ProvenanceTest : public ClaimsStoreTest {
 protected:
  hc::Node claim(const char* text) { return add_node("velmora.claim.assertion", {{"text", text}}); }
  // A failed walk is recorded with its message and then answered with an empty chain, so a test
  // goes on to its own checks without dereferencing an error.
  vc::ProvenanceChain walk(const hc::Node& n, std::uint8_t budget) {
    auto r = vc::walk_provenance(store(), n, budget);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : vc::ProvenanceChain{};
  }
};

// The expected text has its keys in sorted order and no spaces, and empty lists are written as []
// instead of being left out. The id is the one part that changes from run to run, so it is spliced
// in.
TEST_F(ProvenanceTest, LoneClaimAndItsJsonForm) {
  auto c = add_node("velmora.claim.assertion", {{"text", "x"}, {"provenance", "typed"}, {"verified", true}});
  auto chain = walk(c, 3);
  EXPECT_TRUE(chain.evidence.empty());
  EXPECT_TRUE(chain.derived_from.empty());
  EXPECT_EQ(hc::canonical_json(vc::to_json(chain)),
            R"({"claim":{"kind":"velmora.claim.assertion","node_id":")" + c.id.to_string() +
                R"(","provenance":"typed","text":"x","verified":true},"derived_from":[],"evidence":[]})");
}

// Attributes of the wrong shape do not fail the walk but fall back to defaults: the claim gets
// empty text, provenance "manual" and verified false. On the second edge, role 7 and manual "yes"
// have the wrong types and become "supports" and false.
TEST_F(ProvenanceTest, EvidenceEntriesAndDefaults) {
  auto c = add_node("velmora.claim.assertion", json::array({1, 2}));  // attrs not an object
  auto s1 = add_node("velmora.evidence.pdf_span", {{"text", "one"}});
  auto s2 = add_node("velmora.evidence.pdf_span", {{"text", 5}});
  // Three targets on one edge, the middle one an id no node has. Each target found becomes an
  // entry of its own that repeats the edge's role and manual flag, so this edge gives two entries
  // and the next gives one, three in all.
  auto e = add_edge("velmora.claim.evidenced_by", c.id, {s1.id, hc::NodeId::mint(), s2.id},
                    {{"role", "refutes"}, {"manual", true}});
  add_edge("velmora.claim.evidenced_by", c.id, {s1.id}, {{"role", 7}, {"manual", "yes"}});
  // Kinds compare with case, so this edge must add no fourth entry.
  add_edge("velmora.claim.Evidenced_By", c.id, {s1.id});  // another kind

  // The budget counts derived_from levels alone, so with 0 the root's own evidence is still
  // listed.
  auto chain = walk(c, 0);
  EXPECT_EQ(chain.claim.text, "");
  EXPECT_EQ(chain.claim.provenance, "manual");
  EXPECT_FALSE(chain.claim.verified);
  ASSERT_EQ(chain.evidence.size(), 3u);
  // Entries are sorted out by edge id because the order between two edges is not part of the
  // check; the order of targets within one edge is.
  std::vector<vc::ProvenanceEvidence> by_edge;
  for (const auto& ev : chain.evidence)
    if (ev.edge_id == e.id.to_string()) by_edge.push_back(ev);
  ASSERT_EQ(by_edge.size(), 2u);  // the missing middle target is skipped
  EXPECT_EQ(by_edge[0].span, (vc::ProvenanceSpan{s1.id.to_string(), "velmora.evidence.pdf_span", "one"}));
  EXPECT_EQ(by_edge[1].span.text, "");  // not a string
  EXPECT_EQ(by_edge[0].role, "refutes");
  EXPECT_TRUE(by_edge[1].manual);
  for (const auto& ev : chain.evidence)
    if (ev.edge_id != e.id.to_string()) {
      EXPECT_EQ(ev.role, "supports");
      EXPECT_FALSE(ev.manual);
    }
}

// Each claim is derived from the other, and a claim already met is expanded again, so the budget
// is what ends the walk. With budget 3 the ids run a, b, a, b.
TEST_F(ProvenanceTest, BudgetAndCycles) {
  auto a = claim("a"), b = claim("b");
  add_edge("velmora.claim.derived_from", a.id, {b.id});
  add_edge("velmora.claim.derived_from", b.id, {a.id});
  auto s = add_node("velmora.evidence.pdf_span", {{"text", "s"}});
  add_edge("velmora.claim.evidenced_by", b.id, {s.id});

  auto none = walk(a, 0);
  EXPECT_TRUE(none.derived_from.empty());

  auto chain = walk(a, 3);
  EXPECT_EQ(spine(chain), (std::vector<std::string>{a.id.to_string(), b.id.to_string(), a.id.to_string(), b.id.to_string()}));
  // Three steps below the root is the second b, where the budget is used up.
  const auto& last = chain.derived_from[0].derived_from[0].derived_from[0];
  EXPECT_TRUE(last.derived_from.empty());
  ASSERT_EQ(last.evidence.size(), 1u);  // evidence is listed at the last level too

  // Budget 255 on a cycle stops after 255 levels.
  EXPECT_EQ(spine(walk(a, 255)).size(), 256u);
}

// The bad row has text in created_at where an integer is read. Such a row costs one entry and one
// warning, and the target after it is still listed.
TEST_F(ProvenanceTest, UnreadableTargetIsSkippedWithAWarning) {
  // The capture opens before any node is stored, so a count of one event also shows that the setup
  // itself logged nothing.
  velmora::test_support::ScopedLogCapture logs;
  auto c = claim("c");
  auto bad = hc::NodeId::mint();
  ASSERT_EQ(raw_exec("INSERT INTO nodes VALUES ('" + bad.to_string() + "', '" + ws_.to_string() +
                     "', 'x.y', '0.1', '{}', '{}', 'h', 'not a number', '" + hc::PrincipalId::mint().to_string() + "')"),
            "");
  auto good = add_node("velmora.evidence.pdf_span", {{"text", "g"}});
  add_edge("velmora.claim.evidenced_by", c.id, {bad, good.id});
  auto chain = walk(c, 1);
  ASSERT_EQ(chain.evidence.size(), 1u);
  EXPECT_EQ(chain.evidence[0].span.node_id, good.id.to_string());
  const auto events = logs->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, velmora::log::Level::Warn);
  EXPECT_EQ(events[0].target, "velmora_claims::provenance");
  EXPECT_EQ(events[0].message, "skipping provenance target that cannot be read");
}

// Here the columns can be read but the attributes are malformed JSON, and that ends the walk where
// a bad created_at does not. The claims error wraps the store's error, so both kinds are checked.
TEST_F(ProvenanceTest, RowsThatDoNotConvertFailTheWalk) {
  auto c = claim("c");
  auto broken = hc::NodeId::mint();
  ASSERT_EQ(raw_exec("INSERT INTO nodes VALUES ('" + broken.to_string() + "', '" + ws_.to_string() +
                     "', 'x.y', '0.1', '{nope', '{}', 'h', 1, '" + hc::PrincipalId::mint().to_string() + "')"),
            "");
  add_edge("velmora.claim.derived_from", c.id, {broken});
  auto r = vc::walk_provenance(store(), c, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vc::ClaimsError::Kind::Substrate);
  EXPECT_EQ(r.error().substrate_error()->kind(), hc::HypergraphError::Kind::Json);

  // An edge row that does not convert fails edges_from, and so the walk.
  auto d = claim("d");
  // The last column holds "bad", three characters where a ULID has 26. The edge names no target
  // and the walk has budget 0, so the error can come from nothing but reading the edge itself.
  ASSERT_EQ(raw_exec("INSERT INTO edges VALUES ('" + hc::EdgeId::mint().to_string() + "', '" + ws_.to_string() +
                     "', 'velmora.claim.evidenced_by', '0.1', '" + d.id.to_string() + "', '{}', 'h', 1, 'bad')"),
            "");
  auto e = vc::walk_provenance(store(), d, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "substrate error: invalid ULID: invalid length");
}

// A target read that meets a file held by another writer is no absent
// target: the walk fails rather than answer a chain with evidence missing.
TEST_F(ProvenanceTest, BusyTargetReadFailsTheWalk) {
  struct Case {
    const char* name;
    int nth_node_read;  // which get_node of the walk meets the held file
    bool derived;       // the targets hang off a derived_from edge
  } cases[] = {
      {"first evidence target", 0, false},
      {"last of three evidence targets", 2, false},
      {"derived-from target", 0, true},
  };
  // The root is handed to the walk already read, so node read 0 is the first target. With three
  // targets, 2 lets two reads through and holds the file at the third, when part of the chain has
  // already been gathered. The cases share one store, and each hangs its targets off a new root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = claim(c.name);
    std::vector<hc::NodeId> targets;
    for (int i = 0; i < 3; ++i) targets.push_back(c.derived ? claim("source").id : add_node("velmora.evidence.pdf_span", {{"text", "s"}}).id);
    add_edge(c.derived ? "velmora.claim.derived_from" : "velmora.claim.evidenced_by", root.id, targets);

    // A run of one read: each read takes the file anew, so the held file
    // meets the walk at the read the case names.
    hc::StoreReader reader(store(), 1);
    hc::testing::BusyAfter busy(store(), dir_ / "ws.sqlite", "FROM nodes WHERE id", c.nth_node_read);
    auto r = vc::walk_provenance(reader, root, 3);
    reader.release();
    // Checked ahead of the result, so that a statement pattern which no longer matches shows up as
    // that and not as a walk that ignored the lock.
    ASSERT_TRUE(busy.fired());
    ASSERT_FALSE(r) << "walk answered " << r->evidence.size() << " evidence entries";
    EXPECT_EQ(r.error().kind(), vc::ClaimsError::Kind::Substrate);
    ASSERT_TRUE(r.error().substrate_error());
    EXPECT_TRUE(r.error().substrate_error()->is_database_failure());
    EXPECT_EQ(r.error().message(), "substrate error: storage error: database is locked");
  }
}

}  // namespace claimstest
