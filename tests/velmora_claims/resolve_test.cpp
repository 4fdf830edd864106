/*
 * Resolves evidence references against a store that the tests fill, and checks the node id, or the
 * error kind and text, that comes back. References to node ids, PDF spans, code items and doc
 * blocks are matched with nodes already in that store. A Lean declaration is instead read from a
 * separate store on disk, below a home folder, and then recorded as a new node, so those tests
 * also look at what was written. The Lean fixture therefore has to put its store on disk before
 * the first lookup.
 */
#include "velmora_claims/resolve.hpp"

#include "claims_fixture.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_ontology/lean_store_fixture.hpp"

namespace claimstest {

namespace vc = velmora::claims;
namespace vo = velmora::ontology;
using R = vc::EvidenceRef;
using K = vc::ClaimsError::Kind;

class ResolveTest : public ClaimsStoreTest {
 protected:
  // The home folder lies inside the test's own directory, so a Lean lookup sees what
  // LeanResolveTest puts there and not the stores of the user running the tests.
  std::expected<hc::NodeId, vc::ClaimsError> resolve(R ref) {
    return vc::resolve_evidence_ref(ref, store(), ws_, dir_ / "home");
  }
  // Compares the whole message, not a prefix. A failed ASSERT returns from this helper alone; the
  // calling test runs on.
  void expect_unresolved(R ref, const std::string& text) {
    auto r = resolve(std::move(ref));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::UnresolvedEvidence);
    EXPECT_EQ(r.error().message(), "evidence not found: " + text);
  }
};

TEST_F(ResolveTest, NodeIdReferences) {
  auto claim = add_node("velmora.claim.assertion", {{"text", "c"}});
  auto span = add_node("velmora.evidence.pdf_span", json::object());
  EXPECT_EQ(*resolve({R::NodeId{claim.id.to_string()}}), claim.id);
  auto lower = span.id.to_string();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(*resolve({R::NodeId{lower}}), span.id);
  // A ULID has 26 characters and this one 25, so it fails at parsing. The next one parses but
  // names no stored node, and its message keeps the lower case it was given in.
  expect_unresolved({R::NodeId{"01ARZ3NDEKTSV4RRFFQ69G5FA"}},
                    "invalid node id 01ARZ3NDEKTSV4RRFFQ69G5FA: invalid ULID: invalid length");
  expect_unresolved({R::NodeId{"01arz3ndektsv4rrffq69g5fav"}}, "node 01arz3ndektsv4rrffq69g5fav not found");
}

TEST_F(ResolveTest, PdfSpanReferences) {
  // Page and coordinates are taken as json so that 3 and 5.0 reach the store as an integer and a
  // float.
  auto span = [&](json page, json y0, json y1, const char* path = "a.pdf") {
    return add_node("velmora.evidence.pdf_span", {{"path", path}, {"page", page}, {"y0", y0}, {"y1", y1}});
  };
  // References count in thousandths of the stored unit: 12.3456 becomes 12345.6 and rounds to
  // 12346, 20 becomes 20000.
  auto rounded = span(3, 12.3456, 20);
  // Scaled, these are 0.5 and -0.5, expected as 1 and -1; rounding half to even would give 0 for
  // both.
  auto tiny = span(4, 0.0005, -0.0005);
  span(5.0, 1, 2);  // a fractional page never matches
  auto first = span(6, 1, 2);
  span(6, 1, 2);  // the same coordinates again: the first stored wins
  // 1e12 scales to 1e15, far outside 32 bits, so each coordinate is clamped to the nearer limit,
  // 2147483647 or -2147483648.
  auto huge = span(7, 1e12, -1e12);

  struct Row {
    const char* name;
    R::PdfSpan ref;
    std::optional<hc::NodeId> expected;
  };
  const Row rows[] = {
      {"12.3456 rounds to 12346", {"a.pdf", 3, 12346, 20000}, rounded.id},
      {"0.0005 rounds away from zero", {"a.pdf", 4, 1, -1}, tiny.id},
      {"page 5.0 is not an integer", {"a.pdf", 5, 1000, 2000}, std::nullopt},
      {"first of two equal spans", {"a.pdf", 6, 1000, 2000}, first.id},
      {"saturated", {"a.pdf", 7, 2147483647, -2147483647 - 1}, huge.id},
      {"other path", {"b.pdf", 3, 12346, 20000}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = resolve({row.ref});
    if (row.expected) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *row.expected);
    } else {
      ASSERT_FALSE(r);
    }
  }
  expect_unresolved({R::PdfSpan{"b.pdf", 3, 12346, 20000}}, "no pdf_span at b.pdf#p3#y12346-20000");
}

TEST_F(ResolveTest, CodePathReferences) {
  // Both nodes carry the same path and the struct is stored first, yet the fn is expected: the
  // first-stored rule of equal PDF spans does not hold here.
  add_node("velmora.code.struct", {{"canonical_path", "crate::Thing"}});
  auto fn = add_node("velmora.code.fn", {{"canonical_path", "crate::Thing"}});
  // A code path does not find a union: the path matches exactly and still stays unresolved below.
  add_node("velmora.code.union", {{"canonical_path", "crate::U"}});
  auto st = add_node("velmora.code.static", {{"canonical_path", "crate::S"}});
  EXPECT_EQ(*resolve({R::CodePath{"crate::Thing"}}), fn.id);
  EXPECT_EQ(*resolve({R::CodePath{"crate::S"}}), st.id);
  expect_unresolved({R::CodePath{"crate::U"}}, "no code item with path crate::U");
  expect_unresolved({R::CodePath{"crate::thing"}}, "no code item with path crate::thing");
}

TEST_F(ResolveTest, DocPathReferences) {
  // Has the right file and line numbers, but as plain numbers instead of arrays. It is stored
  // first and must be passed over.
  add_node("velmora.code.doc_block", {{"span", {{"file", "src/lib.rs"}, {"begin", 3}, {"end", 5}}}});
  auto block = add_node("velmora.code.doc_block",
                        {{"span", {{"file", "src/lib.rs"}, {"begin", {3, 1}}, {"end", json::array({5, 9})}}}});
  // The first element of each array is what counts: [3, 1] and [5, 9] answer to 3-5.
  EXPECT_EQ(*resolve({R::DocPath{"src/lib.rs", 3, 5}}), block.id);
  expect_unresolved({R::DocPath{"src/lib.rs", 3, 6}}, "no doc_block at src/lib.rs:3-6");
}

TEST_F(ResolveTest, StoreErrorsAreSubstrate) {
  // Raw SQL gets the malformed attrs '{bad' into the store. The row's kind is one that code path
  // lookups read, so the search for x meets it and must report the broken row, not a missing item.
  ASSERT_EQ(raw_exec("INSERT INTO nodes VALUES ('" + hc::NodeId::mint().to_string() + "', '" + ws_.to_string() +
                     "', 'velmora.code.fn', '0.1', '{bad', '{}', 'h', 1, '" + hc::PrincipalId::mint().to_string() + "')"),
            "");
  auto r = resolve({R::CodePath{"x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Substrate);
  EXPECT_EQ(r.error().substrate_error()->kind(), hc::HypergraphError::Kind::Json);
}

class LeanResolveTest : public ResolveTest {
 protected:
  void SetUp() override {
    ResolveTest::SetUp();
    // Has to equal the path that the lookup builds from the home folder passed in resolve() and
    // the key proj.
    store_dir_ = dir_ / "home" / ".velmora" / "lean" / "proj" / "store.oxi";
    ASSERT_TRUE(vo::testing::write_lean_store(
        store_dir_, {{.subject = "https://x.test/1",
                      .name = "Foo.bar",
                      .has_sorry = vo::testing::FixtureLiteral{"true", vo::testing::kXsdBoolean}},
                     {.subject = "https://x.test/2", .name = "Clean.thm"},
                     {.subject = "https://x.test/3", .name = "We\"ird\\name"}}));
  }
  std::optional<hc::Node> stored(hc::NodeId id) { return *store().get_node(id); }
  std::filesystem::path store_dir_;
};

TEST_F(LeanResolveTest, RecordsTheDeclarationOnce) {
  auto r = resolve({R::LeanDecl{"proj", "Foo.bar"}});
  ASSERT_TRUE(r) << r.error().message();
  // The id comes from the kind with the project key right behind it, plus the declaration name.
  // The same reference gives the same id again, so the second resolve below can end at the node
  // already there.
  EXPECT_EQ(*r, vc::derive_node_id("velmora.evidence.lean_declproj", "Foo.bar"));
  auto node = stored(*r);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->kind.str(), "velmora.evidence.lean_decl");
  EXPECT_EQ(node->attrs, (json{{"project_key", "proj"},
                               {"decl_path", "Foo.bar"},
                               {"store_path", store_dir_.string()},
                               {"has_sorry", true}}));
  EXPECT_TRUE(node->i18n.empty());

  auto again = resolve({R::LeanDecl{"proj", "Foo.bar"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(count_nodes_of_kind("velmora.evidence.lean_decl"), 1);

  auto clean = resolve({R::LeanDecl{"proj", "Clean.thm"}});
  ASSERT_TRUE(clean);
  // Clean.thm was stored without a has_sorry literal; a missing one is recorded as false.
  EXPECT_EQ(stored(*clean)->attrs["has_sorry"], false);

  // Quotes and backslashes are escaped in the query, kept as given in attrs.
  auto weird = resolve({R::LeanDecl{"proj", "We\"ird\\name"}});
  ASSERT_TRUE(weird) << weird.error().message();
  EXPECT_EQ(stored(*weird)->attrs["decl_path"], "We\"ird\\name");
}

TEST_F(LeanResolveTest, Failures) {
  const std::string not_ingested = "evidence layer unavailable: lean project `{}` not ingested; run `cite lean-sync` first";
  auto unavailable = [&](const std::string& key) {
    auto text = not_ingested;
    return text.replace(text.find("{}"), 2, key);
  };
  struct Row {
    const char* name;
    R::LeanDecl ref;
    K kind;
    std::string message;  // prefix
  };
  // proj/../proj would lead to the existing store on disk, so its refusal shows that the key
  // itself is checked. The key with a NUL is built with its length, 6; as a plain literal it would
  // end at proj and resolve.
  const Row rows[] = {
      {"no such project", {"other", "Foo.bar"}, K::Unavailable, unavailable("other")},
      {"dot dot", {"..", "Foo.bar"}, K::Unavailable, unavailable("..")},
      {"dot", {".", "Foo.bar"}, K::Unavailable, unavailable(".")},
      {"empty", {"", "Foo.bar"}, K::Unavailable, unavailable("")},
      {"slash", {"proj/../proj", "Foo.bar"}, K::Unavailable, unavailable("proj/../proj")},
      {"backslash", {"a\\b", "Foo.bar"}, K::Unavailable, unavailable("a\\b")},
      {"colon", {"c:proj", "Foo.bar"}, K::Unavailable, unavailable("c:proj")},
      {"nul", {std::string("proj\0x", 6), "Foo.bar"}, K::Unavailable, unavailable(std::string("proj\0x", 6))},
      {"unknown declaration", {"proj", "Nope"}, K::UnresolvedEvidence, "evidence not found: decl `Nope` in project `proj`"},
      {"line feed", {"proj", "a\nb"}, K::InvalidShape, "invalid claim shape: sparql exec: redland sparql evaluation error: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = resolve({row.ref});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), row.kind);
    EXPECT_EQ(r.error().message().rfind(row.message, 0), 0u) << r.error().message();
  }
  EXPECT_EQ(count_nodes_of_kind("velmora.evidence.lean_decl"), 0);

  // A store directory without store.oxi is not ingested; a store held open
  // elsewhere cannot be opened.
  std::filesystem::create_directories(dir_ / "home" / ".velmora" / "lean" / "empty");
  auto empty = resolve({R::LeanDecl{"empty", "Foo.bar"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), unavailable("empty"));
  // Must stay in scope until the lookup below has run, since it is what keeps the store open.
  auto holder = vo::lean_store_open(store_dir_);
  ASSERT_TRUE(holder);
  auto busy = resolve({R::LeanDecl{"proj", "Foo.bar"}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), K::InvalidShape);
  EXPECT_EQ(busy.error().message().rfind("invalid claim shape: open tessaran store: redland store error: ", 0), 0u);
}

TEST(LeanStorePathTest, UnderTheLeanStoresFolder) {
  namespace fs = std::filesystem;
  EXPECT_EQ(*vc::lean_store_path("", "p"), fs::path(".velmora/lean/p/store.oxi"));
  EXPECT_EQ(*vc::lean_store_path("/h/", "p"), fs::path("/h/.velmora/lean/p/store.oxi"));
}

}  // namespace claimstest
