// Symbol, impl, reference and cite queries, statistics and the crate list over
// small fixtures, with their exact JSON rows.
#include <gtest/gtest.h>

#include "support.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_rust_indexer/queries.hpp"

namespace velmora::rust_indexer {
namespace {

using namespace testing;
using nlohmann::json;

// Cuts the 13-character prefix from each kind, so a parse function of kind velmora.code.fn becomes
// "parse/fn". A kind shorter than the prefix would make substr throw, so pass only rows of code
// kinds.
std::vector<std::string> names_and_kinds(const std::vector<SymbolHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.name + "/" + h.kind.substr(std::string("velmora.code.").size()));
  return out;
}

// Every string name here contains "ar", so a query for it leaves the choice between rows to the
// kind, the workspace and the name's type. The index has to exist before nodes are added, and each
// test opens its own store afterwards.
class SymbolQueryTest : public CodeIndexFixture {
 protected:
  void SetUp() override {
    CodeIndexFixture::SetUp();
    create_index();
    parse_fn_ = item("velmora.code.fn", "parse", "src/p.rs", 12);
    item("velmora.code.macro", "parse");
    item("velmora.code.fn", "Parse");
    item("velmora.code.fn", "par");
    item("velmora.code.type_alias", "Parser");
    item("velmora.code.module", "parsing");
    item("velmora.code.doc_block", "parse docs");
    // A name that is not a string still makes a row, but reads as the empty name. It therefore
    // shows up for the empty query and not for "ar".
    add_node("velmora.code.fn", {{"name", 7}});
    add_node("velmora.code.fn", {{"name", "parse"}}, WorkspaceId::mint());  // another workspace
  }
  NodeId parse_fn_;
};

// Matching finds "ar" anywhere in the name. Ordering goes by bytes: capitals precede small
// letters, so Parser comes before par, and a name precedes its own extensions. The two nodes named
// parse are told apart by kind, fn before macro. The doc block matches by name but is not among
// the default kinds.
TEST_F(SymbolQueryTest, SortsByNameThenKindAcrossTheDefaultKinds) {
  auto s = open();
  auto hits = find_code_symbols(s, "ar", std::nullopt);
  ASSERT_TRUE(hits);
  EXPECT_EQ(names_and_kinds(*hits), (std::vector<std::string>{"Parse/fn", "Parser/type_alias", "par/fn", "parse/fn",
                                                              "parse/macro", "parsing/module"}));
  // Index 3 is the parse function in the order just checked. It is the one node here with a file
  // and a line, so its row shows those fields filled.
  auto text = common::json_text(std::vector<SymbolHit>{(*hits)[3]});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[{\"id\":\"" + parse_fn_.to_string() +
                       "\",\"kind\":\"velmora.code.fn\",\"name\":\"parse\",\"file\":\"src/p.rs\",\"line\":12}]");
}

TEST_F(SymbolQueryTest, EmptyQueryListsUnnamedNodesToo) {
  auto s = open();
  auto hits = find_code_symbols(s, "", std::nullopt);
  ASSERT_TRUE(hits);
  // Six named nodes of the default kinds plus the one whose name is a number. The doc block and
  // the node of the other workspace are left out.
  ASSERT_EQ(hits->size(), 7u);
  EXPECT_EQ(hits->front().name, "");
  EXPECT_EQ(hits->front().file, "");
  EXPECT_EQ(hits->front().line, 0u);
}

// A filter may be a short alias such as "type" for type_alias, or a full kind string. Doc blocks
// can be asked for only by the full string, and a full kind from outside the code family is
// accepted but finds nothing.
TEST_F(SymbolQueryTest, KindFilter) {
  auto s = open();
  struct Row {
    const char* kind;
    std::vector<std::string> want;
  } rows[] = {
      {"type", {"Parser/type_alias"}},
      {"mod", {"parsing/module"}},
      {"velmora.code.doc_block", {"parse docs/doc_block"}},
      {"macro", {"parse/macro"}},
      {"velmora.claim.assertion", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    auto hits = find_code_symbols(s, "ar", std::string(row.kind));
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(names_and_kinds(*hits), row.want);
  }
  // These fail with an error and not with an empty list. Aliases are case-sensitive, and an empty
  // string counts as a filter that was given, unlike nullopt.
  for (const char* bad : {"Struct", "doc_block", ""}) {
    SCOPED_TRACE(bad);
    auto hits = find_code_symbols(s, "ar", std::string(bad));
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().kind(), IndexerError::Kind::BadSchemaKind);
  }
}

// Impl relations are stored in two directions: impls_for runs from the impl to its targets,
// has_impl from the target to its impls. The edges below mix both, with a repeated pair and with
// ends that have no node.
class ImplQueryTest : public CodeIndexFixture {
 protected:
  void SetUp() override {
    CodeIndexFixture::SetUp();
    create_index();
    foo_ = item("velmora.code.struct", "Foo");
    display_ = item("velmora.code.trait", "Display");
    named_ = item("velmora.code.impl", "impl Display for Foo", "src/a.rs", 5);
    unnamed_ = add_node("velmora.code.impl", json::object());
    empty_ = add_node("velmora.code.impl", {{"name", ""}});
    const NodeId ghost = NodeId::from_u128(next_id());  // never stored
    add_edge("velmora.code.impls_for", named_, {display_, foo_});
    // One edge can have a usable and an unusable target. The missing one is passed over and the
    // Foo row remains.
    add_edge("velmora.code.impls_for", empty_, {ghost, foo_});
    add_edge("velmora.code.impls_for", ghost, {foo_});
    add_edge("velmora.code.has_impl", foo_, {named_});  // same pair as the first impls_for edge
    // This is the only edge that reaches the unnamed impl, so its row proves that has_impl is read
    // as well.
    add_edge("velmora.code.has_impl", foo_, {unnamed_, ghost});
    add_edge("velmora.code.has_impl", ghost, {named_});
  }
  NodeId foo_, display_, named_, unnamed_, empty_;
};

// Within one target, rows go by impl name, and "(" sorts before letters. An impl without a name
// gets the text "(impl)", while a name stored as an empty string stays empty.
TEST_F(ImplQueryTest, BothEdgeDirectionsOneRowPerPair) {
  auto s = open();
  auto rows = find_code_impls(s, "Foo");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<ImplHit> want = {
      {empty_.to_string(), "", "", 0, "Foo"},
      {unnamed_.to_string(), "(impl)", "", 0, "Foo"},
      {named_.to_string(), "impl Display for Foo", "src/a.rs", 5, "Foo"},
  };
  EXPECT_EQ(*rows, want);
  auto text = common::json_text(std::vector<ImplHit>{want[2]});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[{\"impl_id\":\"" + named_.to_string() +
                       "\",\"impl_name\":\"impl Display for Foo\",\"impl_file\":\"src/a.rs\",\"impl_line\":5,"
                       "\"target_name\":\"Foo\"}]");
}

// The named impl appears twice because it has two targets, Display and Foo. Its pair with Foo is
// stored on two edges but still gives one row, so the total is four.
TEST_F(ImplQueryTest, EmptyTargetListsEachImplOncePerTargetName) {
  auto s = open();
  auto rows = find_code_impls(s, "");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.target_name + ":" + r.impl_name);
  EXPECT_EQ(got, (std::vector<std::string>{"Display:impl Display for Foo", "Foo:", "Foo:(impl)",
                                           "Foo:impl Display for Foo"}));
}

class ReferenceQueryTest : public CodeIndexFixture {};

// The two caller rows for Bar agree in every returned field, yet both are expected, because the
// edge from second was stored between them. Removing equal neighbours from the finished, sorted
// list would change this result.
TEST_F(ReferenceQueryTest, CollapsesOnlyAdjacentDuplicates) {
  create_index();
  const NodeId foo = item("velmora.code.struct", "Foo");
  const NodeId bar_struct = item("velmora.code.struct", "Bar");
  const NodeId bar_fn = item("velmora.code.fn", "Bar");
  const NodeId caller = item("velmora.code.fn", "caller", "src/c.rs", 40);
  const NodeId second = item("velmora.code.fn", "second");
  const NodeId module = item("velmora.code.module", "m");
  add_edge("velmora.code.references", caller, {foo});
  add_edge("velmora.code.references", caller, {foo});  // adjacent: one row
  add_edge("velmora.code.contains", module, {foo});      // not a reference
  add_edge("velmora.code.references", caller, {bar_struct});
  add_edge("velmora.code.references", second, {bar_struct});
  add_edge("velmora.code.references", caller, {bar_fn});  // apart from its twin: stays
  add_edge("velmora.code.references", NodeId::from_u128(next_id()), {foo});  // missing source

  auto s = open();
  auto rows = find_code_references(s, "");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.target_name + "<-" + r.referencing_name);
  EXPECT_EQ(got, (std::vector<std::string>{"Bar<-caller", "Bar<-caller", "Bar<-second", "Foo<-caller"}));

  // Part of a target name is enough to match. The single row also confirms that the doubled edge
  // collapsed and that the edge without a source node was dropped.
  auto foo_rows = find_code_references(s, "Fo");
  ASSERT_TRUE(foo_rows);
  auto text = common::json_text(*foo_rows);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[{\"referencing_id\":\"" + caller.to_string() +
                       "\",\"referencing_name\":\"caller\",\"referencing_kind\":\"velmora.code.fn\","
                       "\"referencing_file\":\"src/c.rs\",\"referencing_line\":40,\"target_name\":\"Foo\"}]");
}

// A cite edge has no target node; the key sits in the edge's own properties. The library lives
// outside the index, so finding cites and resolving them are separate steps.
class CiteQueryTest : public CodeIndexFixture {
 protected:
  void SetUp() override {
    CodeIndexFixture::SetUp();
    create_index();
    library_ = scratch_ / "library";
    ASSERT_TRUE(cite::open_library(library_));
    cite::Entry entry;
    entry.key = "smith2020";
    entry.metadata.title = "On Things";
    ASSERT_TRUE(cite::write_entry(library_, entry));
    // An entry reachable only through a key that walks into a sub-folder.
    entry.key = "x";
    entry.metadata.title = "Hidden";
    // Written straight to disk so that the file really exists where joining "sub/x" to the entries
    // folder would lead. If the key still stays unresolved, it was refused as a key and not merely
    // absent.
    write_text(library_ / "entries" / "sub" / "x.toml", *cite::entry_to_toml(entry));

    const NodeId parse = item("velmora.code.fn", "parse", "src/p.rs", 3);
    const NodeId other = item("velmora.code.fn", "other");
    add_edge("velmora.code.cites", parse, {}, {{"cite_key", "smith2020"}});
    add_edge("velmora.code.cites", parse, {}, {{"cite_key", "missing2021"}});
    add_edge("velmora.code.cites", parse, {}, {{"cite_key", "sub/x"}});
    add_edge("velmora.code.cites", parse, {}, {{"cite_key", "a:b"}});
    add_edge("velmora.code.cites", parse, {}, {{"cite_key", "..\\x"}});
    add_edge("velmora.code.cites", parse, {}, {{"cite_key", "smith2020"}});  // cited twice: two rows
    add_edge("velmora.code.cites", other, {});                               // no key
    add_edge("velmora.code.cites", NodeId::from_u128(next_id()), {}, {{"cite_key", "smith2020"}});
  }
  fs::path library_;
};

// The first call only collects rows; resolve_code_cites then fills in resolved and title in place.
// A key that finds no entry, or is not usable as one, leaves its row unresolved and does not fail
// the call. The title may be read only where resolved is true.
TEST_F(CiteQueryTest, ResolvesKeysAgainstTheLibrary) {
  auto s = open();
  auto rows = find_code_cites(s, "parse");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(resolve_code_cites(*rows, library_));
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.cite_key + "=" + (r.resolved ? *r.title : "-"));
  EXPECT_EQ(got, (std::vector<std::string>{"..\\x=-", "a:b=-", "missing2021=-", "smith2020=On Things",
                                           "smith2020=On Things", "sub/x=-"}));
  // Takes one row of each outcome: an unresolved row writes its title as null and does not leave
  // the member out.
  auto text = common::json_text(std::vector<CiteHit>{(*rows)[2], (*rows)[3]});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[{\"cite_key\":\"missing2021\",\"citing\":{\"file\":\"src/p.rs\",\"kind\":\"velmora.code.fn\",\"line\":3,"
            "\"name\":\"parse\"},\"resolved\":false,\"title\":null},"
            "{\"cite_key\":\"smith2020\",\"citing\":{\"file\":\"src/p.rs\",\"kind\":\"velmora.code.fn\",\"line\":3,"
            "\"name\":\"parse\"},\"resolved\":true,\"title\":\"On Things\"}]");

  auto all = find_code_cites(s, "");
  ASSERT_TRUE(all);
  // Six rows come from parse and one from other. The edge whose source has no node gives none,
  // although its key exists in the library.
  ASSERT_EQ(all->size(), 7u);
  EXPECT_EQ(all->front().citing_name, "other");
  EXPECT_EQ(all->front().cite_key, "");
}

// A folder cannot be made beneath a plain file, so opening fails. The row list is empty, which
// shows that the library is opened before the rows are looked at.
TEST_F(CiteQueryTest, LibraryThatCannotBeOpenedFailsEvenWithoutRows) {
  write_text(scratch_ / "plain-file", "x");
  std::vector<CiteHit> none;
  auto r = resolve_code_cites(none, scratch_ / "plain-file" / "library");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), cite::CiteError::Kind::Io);
}

class StatsTest : public CodeIndexFixture {};

// Six nodes count towards the total, but the kinds add up to five because the claim is listed
// under no code kind. The struct in the other workspace is missing from both.
TEST_F(StatsTest, CountsOnlyTheIndexWorkspace) {
  create_index();
  const NodeId krate = add_node("velmora.code.crate", {{"name", "b"}, {"version", "1.0.0"}, {"manifest_path", "b/Cargo.toml"}});
  const NodeId f = item("velmora.code.fn", "f");
  item("velmora.code.fn", "g");
  add_node("velmora.claim.assertion", {{"text", "x"}});  // in the totals only
  add_edge("velmora.code.contains", krate, {f});
  add_node("velmora.code.struct", {{"name", "elsewhere"}}, WorkspaceId::mint());
  add_node("velmora.code.crate", {{"name", "a"}});
  add_node("velmora.code.crate", {{"name", "a"}, {"version", 2}, {"manifest_path", "a2/Cargo.toml"}});

  auto s = open();
  // The trailing slash must come back unchanged, since the root is reported as given and the store
  // path is derived from that same text. Both go through dump below so that characters needing
  // JSON escapes compare correctly.
  const std::string given = root_.string() + "/";
  auto stats = code_index_stats(s, given);
  ASSERT_TRUE(stats) << stats.error().message();
  auto text = common::json_text(*stats);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"workspace_root\":" + json(given).dump() + ",\"store_path\":" +
                       json(code_index_store_path(given).string()).dump() +
                       ",\"total_nodes\":6,\"total_edges\":1,"
                       "\"nodes_by_kind\":{\"velmora.code.crate\":3,\"velmora.code.fn\":2},"
                       "\"edges_by_kind\":{\"velmora.code.contains\":1}}");

  // Crates are ordered by name. An absent version and a numeric one both read as an empty string,
  // and two crates with the same name both stay.
  auto crates = list_code_crates(s);
  ASSERT_TRUE(crates);
  auto crate_text = common::json_text(*crates);
  ASSERT_TRUE(crate_text);
  EXPECT_EQ(*crate_text,
            "[{\"name\":\"a\",\"version\":\"\",\"manifest_path\":\"\"},"
            "{\"name\":\"a\",\"version\":\"\",\"manifest_path\":\"a2/Cargo.toml\"},"
            "{\"name\":\"b\",\"version\":\"1.0.0\",\"manifest_path\":\"b/Cargo.toml\"}]");
}

// The path passed in is only reported; the counts come from the open store. With nothing in this
// workspace the kind maps are empty objects and the crate list is an empty array, not null.
TEST_F(StatsTest, EmptyWorkspace) {
  create_index();
  add_node("velmora.code.fn", {{"name", "f"}}, WorkspaceId::mint());
  auto s = open();
  auto stats = code_index_stats(s, "rel/path");
  ASSERT_TRUE(stats);
  auto text = common::json_text(*stats);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"workspace_root\":\"rel/path\",\"store_path\":" +
                       json(code_index_store_path("rel/path").string()).dump() +
                       ",\"total_nodes\":0,\"total_edges\":0,\"nodes_by_kind\":{},\"edges_by_kind\":{}}");
  auto crates = list_code_crates(s);
  ASSERT_TRUE(crates);
  EXPECT_EQ(*common::json_text(*crates), "[]");
}

}  // namespace
}  // namespace velmora::rust_indexer
