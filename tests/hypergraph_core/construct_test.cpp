/*
 * Checks what node_new() and edge_new() put into a content hash and which fields they fill in. The
 * helpers mint a new workspace and creator on each call, so a fixed expected digest also proves
 * that neither of them is hashed. A test varies one input at a time, such as the translations or
 * the target order, and compares the digests.
 */
#include <gtest/gtest.h>

#include "hypergraph_core/canonical_json.hpp"
#include "hypergraph_core/construct.hpp"

namespace hc = velmora::hypergraph_core;
using nlohmann::json;

namespace {

// Dereferences the result unchecked, as nid() does too, so pass only text known to be valid.
hc::SchemaKind kind(const char* text) { return *hc::SchemaKind::make(text); }
hc::NodeId nid(const char* text) { return *hc::NodeId::parse(text); }

// Leaves id and created_at unset, so node_new() supplies them unless a test assigns them first.
hc::NewNode claim(json attrs) {
  return {.workspace_id = hc::WorkspaceId::mint(),
          .kind = kind("velmora.claim.assertion"),
          .schema_version = {0, 1},
          .attrs = std::move(attrs),
          .created_by = hc::PrincipalId::mint()};
}

// The source is fixed, so between two edges only the targets can change the hash.
hc::NewEdge edge(std::vector<hc::NodeId> targets) {
  return {.workspace_id = hc::WorkspaceId::mint(),
          .kind = kind("velmora.claim.evidenced_by"),
          .schema_version = {0, 1},
          .source = nid("01ARZ3NDEKTSV4RRFFQ69G5FAV"),
          .targets = std::move(targets),
          .attrs = json::parse(R"({"role":"supports","manual":true})"),
          .created_by = hc::PrincipalId::mint()};
}

}  // namespace

TEST(NodeNewTest, HashesOnlyContent) {
  auto reg = hc::kind_registry_new();
  auto a = hc::node_new(claim(json::parse(R"({"text":"x"})")), *reg);
  auto b = hc::node_new(claim(json::parse(R"({"text":"x"})")), *reg);
  ASSERT_TRUE(a && b);
  // This is the digest of the 94-byte object in the canonical JSON test, which has no "i18n"
  // member; a node without translations must therefore leave it out instead of hashing an empty
  // object.
  EXPECT_EQ(a->content_hash, "65ab1a27c2f9d3d8656327f6152e8370e72f3fa4dd588e1c0a31d980097fdfa0");
  // Different id, workspace and creator, same content: same hash.
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->workspace_id, b->workspace_id);
  EXPECT_EQ(a->content_hash, b->content_hash);

  auto localised = claim(json::parse(R"({"text":"x"})"));
  // The base text stays "x", so the new digest comes from the translation alone.
  localised.i18n["fr"] = json::parse(R"({"text":"y"})");
  auto c = hc::node_new(std::move(localised), *reg);
  ASSERT_TRUE(c);
  // b3sum of {"attrs":{"text":"x"},"i18n":{"fr":{"text":"y"}},"kind":...}
  EXPECT_EQ(c->content_hash, "fa1cd0e0b80855d326d678c3de1ae5f3402c61b812a5faf5f657828db6b44c08");
}

TEST(NodeNewTest, GivenIdAndTimeAreKept) {
  auto reg = hc::kind_registry_new();
  auto in = claim(json::object());
  in.id = nid("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // A negative time shows that a given value is kept as it is and not mistaken for an absent one.
  in.created_at = -5;
  auto n = hc::node_new(std::move(in), *reg);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id.to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(n->created_at, -5);

  auto now = hc::node_new(claim(json::object()), *reg);
  ASSERT_TRUE(now);
  // The clock's value can't be predicted, so a lower bound is enough to show that a missing time
  // is filled in and not left at zero.
  EXPECT_GT(now->created_at, 1'600'000'000);
}

TEST(EdgeNewTest, HashCoversSourceAndOrderedTargets) {
  auto reg = hc::kind_registry_new();
  // The first id sorts before the second, so {b, a} is in descending order; if the targets were
  // sorted before hashing, both edges below would get the same hash.
  auto a = nid("01ARZ3NDEKTSV4RRFFQ69G5FAV"), b = nid("7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  auto one = hc::edge_new(edge({b}), *reg);
  ASSERT_TRUE(one);
  // b3sum of the canonical hashed object with targets ["7ZZ...Z"].
  EXPECT_EQ(one->content_hash, "1e7d377905629d9379099597ad8eab006a938d44f98c8f4f9a9b087924adc080");

  auto ba = hc::edge_new(edge({b, a}), *reg);
  auto ab = hc::edge_new(edge({a, b}), *reg);
  auto none = hc::edge_new(edge({}), *reg);
  ASSERT_TRUE(ba && ab && none);
  EXPECT_NE(ba->content_hash, ab->content_hash);
  EXPECT_EQ(ba->targets, (std::vector<hc::NodeId>{b, a}));
  // An edge without targets is accepted, and its hashed object keeps the member as "targets":[].
  // The text also shows that id, workspace and creator are not in the object.
  EXPECT_EQ(hc::canonical_json(hc::edge_hashed_object(none->kind, none->schema_version, none->source, {}, none->attrs)),
            R"({"attrs":{"manual":true,"role":"supports"},"kind":"velmora.claim.evidenced_by",)"
            R"("schema_version":{"major":0,"minor":1},"source":"01ARZ3NDEKTSV4RRFFQ69G5FAV","targets":[]})");
}
