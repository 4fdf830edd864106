/*
 * Queries LeanLayer over small stores written to a temporary directory and compares the hits with
 * expected names or with the rows of a single SPARQL query. Each project is a directory under the
 * root with its own store.oxi; run() starts an operation and waits for it, and names() sorts the
 * hits where order is not the point. What the layer reads of a store is kept between calls only
 * once the store has settled, so the tests of reuse sleep past kSettleTime first. The last test
 * checks the query text and its helpers without any store.
 */
#include "velmora_compose/lean_layer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "velmora_common/file_identity.hpp"
#include <limits>

#include "lean_one_query.hpp"
#include "support/temp_dir.hpp"
#include "velmora_ontology/lean_store_fixture.hpp"
#include "support/repeat_text.hpp"

using velmora::test_support::repeat;

namespace velmora::compose {
namespace {

namespace fs = std::filesystem;
using ontology::testing::FixtureDecl;
using ontology::testing::FixtureLiteral;
using ontology::testing::kXsdBoolean;
using ontology::testing::write_lean_store;

const std::string kNs(ontology::kTessaranNamespaceIri);

// Sets only the subject and the name; tests fill in the optional properties they need, and those
// left out stay absent from the store.
FixtureDecl decl(const std::string& local, const std::string& name) {
  return FixtureDecl{kNs + local, name, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

LayerResult<LeanHit> run(const LeanLayer& layer, std::string_view q, std::size_t k) {
  auto op = layer.query(q, k);
  op.start(system_steady_now());
  // No stop token is passed, so the operation is expected to end with a value. Errors of the layer
  // travel inside that value.
  return op.await(system_steady_now())->first;
}

class LeanLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An existing root without projects is a case of its own, different from a missing root, and
    // some rows below start from it.
    fs::create_directories(root_);
    layer_.root = root_;
  }
  // Writing to the same key again replaces the earlier declarations, which the tests of changed
  // stores depend on.
  void project(const std::string& key, const std::vector<FixtureDecl>& decls) {
    ASSERT_TRUE(write_lean_store(root_ / key / "store.oxi", decls));
  }
  // Sorting makes the comparison independent of the order of rows and projects. An error also
  // gives an empty list, so success is asserted separately where it matters.
  std::vector<std::string> names(const LayerResult<LeanHit>& r) {
    std::vector<std::string> out;
    if (r)
      for (const auto& h : *r) out.push_back(h.decl_name);
    std::sort(out.begin(), out.end());
    return out;
  }

  test_support::TempDir scratch_{"lean-layer"};
  fs::path root_ = scratch_ / "lean";
  LeanLayer layer_;
};

TEST_F(LeanLayerTest, QueryTextMatchesNamesLiterally) {
  project("p", {decl("a", "say\"hi"), decl("b", "back\\slash"), decl("c", "plain"), decl("d", "line\nbreak"),
                decl("e", "tab\there"), decl("f", "lit\\u0022eral")});
  struct Row {
    const char* name;
    std::string query;
    std::vector<std::string> expected;
  };
  // Pasted in raw, the third query would end the string, close CONTAINS and FILTER, close the
  // group and comment out the rest. The NUL row is two bytes long: cut at the NUL it would be "a"
  // and match names such as "plain", so its empty answer shows that the whole text is used. The
  // escape text has to find its own six characters and not the quote in the first name.
  const std::vector<Row> rows = {
      {"double quote", "\"", {"say\"hi"}},
      {"backslash", "\\", {"back\\slash", "lit\\u0022eral"}},
      {"quote closing the literal", "\")) } #", {}},
      {"line feed is answered", "\nbr", {"line\nbreak"}},
      {"carriage return", "\r", {}},
      {"tab", "\th", {"tab\there"}},
      {"other control character", std::string("\x01", 1), {}},
      {"nul", std::string("a\0", 2), {}},
      {"escape text stays text", "\\u0022", {"lit\\u0022eral"}},
      {"case-sensitive", "PLAIN", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(layer_, row.query, 10);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(names(r), row.expected);
  }
}

TEST_F(LeanLayerTest, HitMembersFromTheSolution) {
  auto d = [&](const std::string& local, const std::string& name, std::optional<std::string> kind,
               std::optional<FixtureLiteral> sorry) {
    FixtureDecl x = decl(local, name);
    x.kind_iri = std::move(kind);
    x.has_sorry = std::move(sorry);
    return x;
  };
  FixtureDecl full = d("full", "full", kNs + "Theorem", FixtureLiteral{"true", ""});
  // These 400 characters take 800 bytes in UTF-8, so a limit counted in bytes would shorten a
  // statement that has to come back whole.
  full.signature = repeat("é", 400);
  full.source_loc = "Mathlib/Foo.lean:12";
  FixtureDecl longer = d("long", "long", "https://example.org/kinds/def", FixtureLiteral{"TRUE", ""});
  // Puts a two-byte character at position 400 and one more behind it, so the cut has to fall after
  // the whole character and not inside it.
  longer.signature = repeat("x", 399) + "é";
  longer.signature->append("z");
  // Redland hands typed booleans back in canonical form ("1"^^xsd:boolean
  // as "true"), so the non-"true" forms are written as plain literals.
  project("p", {full, longer, d("one", "one", "https://example.org/kinds/", FixtureLiteral{"1", ""}),
                d("hash", "hash", "https://example.org/o#", FixtureLiteral{"true", kXsdBoolean}),
                d("bare", "bare", std::nullopt, std::nullopt)});
  auto r = run(layer_, "", 10);
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, LeanHit> by_name;
  for (const auto& h : *r) by_name[h.decl_name] = h;
  // Checked before the lookups below, because operator[] would quietly add a default hit for a
  // missing name.
  ASSERT_EQ(by_name.size(), 5u);
  // The source location comes back unsplit, with its line number still attached.
  EXPECT_EQ(by_name["full"], (LeanHit{"p", "full", "Theorem", "Mathlib/Foo.lean:12", std::nullopt, repeat("é", 400), true}));
  // 401 characters: the first 400 and an ellipsis.
  EXPECT_EQ(by_name["long"].statement, repeat("x", 399) + "é\u2026");
  EXPECT_EQ(by_name["long"].decl_kind, "def");
  // Only the exact text "true" counts: "TRUE" here and "1" below both give false.
  EXPECT_FALSE(by_name["long"].has_sorry);
  // The kind is what follows the last slash or hash, so an IRI that ends in either gives an empty
  // kind, not an error.
  EXPECT_EQ(by_name["one"].decl_kind, "");
  EXPECT_FALSE(by_name["one"].has_sorry);
  EXPECT_EQ(by_name["hash"].decl_kind, "");
  EXPECT_TRUE(by_name["hash"].has_sorry);
  EXPECT_EQ(by_name["bare"], (LeanHit{"p", "bare", "", std::nullopt, std::nullopt, std::nullopt, false}));
}

TEST_F(LeanLayerTest, ProjectsWithoutUsableStoresAreSkipped) {
  project("good", {decl("a", "alpha"), decl("b", "alphabet"), decl("c", "beta")});
  // Three things a root may hold besides stores: a directory without one, a plain file where the
  // store directory belongs, and a plain file beside the projects. None of them may turn the
  // answer into an error.
  fs::create_directories(root_ / "no-store");
  fs::create_directories(root_ / "file-store");
  std::ofstream(root_ / "file-store" / "store.oxi") << "not a store";
  std::ofstream(root_ / "readme.txt") << "a plain file";
  auto r = run(layer_, "alpha", 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(names(r), (std::vector<std::string>{"alpha", "alphabet"}));
  // Two names match, so the limit and not the data decides the size.
  EXPECT_EQ(names(run(layer_, "alpha", 1)).size(), 1u);
  // The limit applies per project too, and 0 finds nothing.
  auto none = run(layer_, "alpha", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A top_k far beyond any store still answers.
  EXPECT_EQ(names(run(layer_, "alpha", std::numeric_limits<std::size_t>::max())).size(), 2u);
}

TEST_F(LeanLayerTest, EmptyQueryTakesTheFirstTopKAcrossProjects) {
  project("one", {decl("a", "a1"), decl("b", "a2"), decl("c", "a3")});
  project("two", {decl("a", "b1"), decl("b", "b2"), decl("c", "b3")});
  // Only sizes are compared, since which project's names survive the cut is not what this test
  // settles.
  EXPECT_EQ(names(run(layer_, "", 2)).size(), 2u);
  EXPECT_EQ(names(run(layer_, "", 10)).size(), 6u);
  // Each project contributes at most top_k: 4 of 6 gathered, cut to 4.
  EXPECT_EQ(names(run(layer_, "", 4)).size(), 4u);
}

TEST_F(LeanLayerTest, UnavailableAndOkWithoutStores) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    LeanLayer layer;
    std::optional<ComposeError> error;  // absent: ok with no hits
  };
  const fs::path missing = scratch_ / "missing";
  // The rows share one root and run in this order, and what a row creates stays for those after
  // it. The files-only row therefore has to come before the one that adds p1, which turns the
  // answer from unavailable into no hits. The last row finds p1 present, so its error comes from
  // the transport alone.
  const std::vector<Row> rows = {
      {"root missing", [] {}, LeanLayer{missing}, ComposeError::unavailable("no lean root at " + missing.string())},
      {"only files", [&] { std::ofstream(root_ / "f") << "x"; }, LeanLayer{root_},
       ComposeError::unavailable("no lean projects ingested")},
      {"projects without stores", [&] { fs::create_directories(root_ / "p1"); }, LeanLayer{root_}, std::nullopt},
      {"subprocess transport", [] {}, LeanLayer{root_, TessaranTransport::Subprocess},
       ComposeError::unavailable("TessaranTransport::Subprocess is reserved for v1.5")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    auto r = run(row.layer, "x", 5);
    if (row.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *row.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->empty());
    }
  }
}

// The rows of the one SPARQL query per project, as the layer gives them.
std::vector<LeanHit> one_query_hits(const fs::path& root, const std::string& key, std::string_view q,
                                    std::size_t k) {
  return testing::one_query_hits(root / key / "store.oxi", key, q, k);
}

// A declaration with several values of one property gives one row per
// combination, as the query's OPTIONAL joins do, and those rows count
// against the limit; the order is the query's too.
TEST_F(LeanLayerTest, RowsAndOrderAreThoseOfTheOneQuery) {
  // Replaces all three properties, so leaving one out clears it instead of keeping the value of d.
  auto with = [&](FixtureDecl d, std::optional<std::string> kind, std::optional<std::string> loc,
                  std::optional<std::string> sig = std::nullopt) {
    d.kind_iri = std::move(kind);
    d.source_loc = std::move(loc);
    d.signature = std::move(sig);
    return d;
  };
  // Has no name of its own: it adds further property values to a subject that another entry names.
  auto extra = [&](const std::string& local) {
    return FixtureDecl{kNs + local, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  };
  FixtureDecl sorry = decl("s", "sorry_one");
  sorry.has_sorry = FixtureLiteral{"true", ""};
  // A second value for the same subject, so sorry_one gives two rows, one with true and one with
  // false.
  FixtureDecl sorry2 = extra("s");
  sorry2.has_sorry = FixtureLiteral{"false", ""};
  FixtureDecl iri_named = extra("i");
  iri_named.name_iri = "https://example.org/named/alpha_iri";
  project("p", {
                   with(decl("a", "alpha"), kNs + "Theorem", "A.lean:1", "T"),
                   with(extra("a"), kNs + "Lemma", "A.lean:2"),
                   with(extra("a"), std::nullopt, "A.lean:3", "T2"),
                   decl("b", "beta"),
                   with(decl("c", "alpha_c"), kNs + "Def", std::nullopt),
                   with(decl("c", "alpha_c2"), std::nullopt, "C.lean:9"),
                   sorry,
                   sorry2,
                   iri_named,
                   with(decl("_:blank", "alpha_blank"), kNs + "Axiom", "B.lean:4"),
                   decl("z", "zeta"),
               });
  // alpha: 2 kinds x 2 signatures x 3 locations; alpha_c and alpha_c2 share
  // their subject; the blank node's alpha_blank; the IRI name gives a row
  // but no hit.
  auto alpha = run(layer_, "alpha", 100);
  ASSERT_TRUE(alpha);
  // Subject c has one kind and one location, so each of its two names gives a single row, 2
  // together.
  EXPECT_EQ(alpha->size(), 12u + 2u + 1u);
  // "named" occurs only in the IRI used as a name, so the query's filter matches that row although
  // no hit comes of it.
  for (const std::string q : {"", "alpha", "a", "alpha_", "s", "nothing", "named"}) {
    // Limits below 12 can cut among the combinations of the one name alpha, 13 reaches just past
    // them, and 100 exceeds all rows.
    for (std::size_t k : {0u, 1u, 2u, 3u, 5u, 8u, 13u, 100u}) {
      SCOPED_TRACE("query '" + q + "' top_k " + std::to_string(k));
      auto r = run(layer_, q, k);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, one_query_hits(root_, "p", q, k));
    }
  }
}

// Names kept from one call are used by the next only while the store's
// database file is unchanged: a store rewritten between two calls is read
// afresh, whether it had settled before the first call or not.
TEST_F(LeanLayerTest, AStoreChangedBetweenCallsIsSeen) {
  project("p", {decl("a", "alpha"), decl("b", "beta")});
  // The store has only just been written here, so this covers a rewrite before it had settled.
  EXPECT_EQ(names(run(layer_, "a", 10)), (std::vector<std::string>{"alpha", "beta"}));
  project("p", {decl("a", "alpha"), decl("g", "gamma")});
  EXPECT_EQ(names(run(layer_, "a", 10)), (std::vector<std::string>{"alpha", "gamma"}));
  // Settled now, so the next call keeps what it reads.
  std::this_thread::sleep_for(common::kSettleTime + std::chrono::milliseconds(200));
  EXPECT_EQ(names(run(layer_, "a", 10)), (std::vector<std::string>{"alpha", "gamma"}));
  // A different text on the unchanged store, so the names read by the call before can serve it.
  EXPECT_EQ(names(run(layer_, "mm", 10)), (std::vector<std::string>{"gamma"}));
  project("p", {decl("a", "alpha"), decl("d", "delta")});
  EXPECT_EQ(names(run(layer_, "a", 10)), (std::vector<std::string>{"alpha", "delta"}));
  // Names kept from the previous store would still give gamma here.
  EXPECT_EQ(names(run(layer_, "mm", 10)), (std::vector<std::string>{}));
  // A store removed and another put in its place.
  fs::remove_all(root_ / "p");
  project("p", {decl("e", "epsilon")});
  EXPECT_EQ(names(run(layer_, "", 10)), (std::vector<std::string>{"epsilon"}));
}

// A read that stopped at the first matches is used again only by queries
// it answers; any other reads the whole store. Every answer is the one
// query's.
TEST_F(LeanLayerTest, APartReadOnceAnswersOnlyTheQueriesItHolds) {
  project("p", {decl("a1", "a1"), decl("a2", "a2"), decl("a3", "a3"), decl("b1", "b1"), decl("a4", "a4")});
  // A store written a moment ago would not be kept, and each call below would then read it anew.
  std::this_thread::sleep_for(common::kSettleTime + std::chrono::milliseconds(200));
  // The sequence matters, since each call meets what the earlier ones left. The first can stop at
  // a1 and a2, which is enough for the next two. "b" needs b1 further on, "a" with 10 needs a4
  // behind it, and "4" matches only that last name, so answering these from the short read would
  // lose hits.
  const std::vector<std::pair<std::string, std::size_t>> calls = {
      {"a", 2}, {"a", 1}, {"a", 2}, {"b", 1}, {"a", 10}, {"", 3}, {"4", 5}};
  for (const auto& [q, k] : calls) {
    SCOPED_TRACE("query '" + q + "' top_k " + std::to_string(k));
    auto r = run(layer_, q, k);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, one_query_hits(root_, "p", q, k));
  }
}

TEST(LeanQueryText, ExactTextAndEscapes) {
  EXPECT_EQ(lean_decl_query(escape_lean_query("a\"b\\c\nd"), 7),
            "PREFIX tsr: <" + kNs +
                ">\nSELECT ?name ?kind ?stmt ?loc ?sorry WHERE { ?d tsr:declName ?name . OPTIONAL { ?d a ?kind . } "
                "OPTIONAL { ?d tsr:typeSignature ?stmt . } OPTIONAL { ?d tsr:sourceLoc ?loc . } OPTIONAL { ?d "
                "tsr:hasSorry ?sorry . } FILTER(CONTAINS(STR(?name), \"a\\\"b\\\\c\\nd\")) } LIMIT 7");
  EXPECT_EQ(escape_lean_query(std::string("\r\t\b\f\x01\x7f", 6)), "\\r\\t\\b\\f\\u0001\\u007F");
  // The later separator wins whichever kind it is: the slash after the hash leaves "d", not "c/d".
  EXPECT_EQ(decl_kind_of("https://x.org/a/b#c/d"), "d");
  EXPECT_EQ(decl_kind_of("no-separators"), "no-separators");
}

}  // namespace
}  // namespace velmora::compose
