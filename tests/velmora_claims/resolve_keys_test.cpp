// Resolution by evidence keys against a plain scan of every node of the
// kind, compared in the order nodes_by_kind lists them: the same node (or
// the same error) for every reference, whatever the keys' state: never made,
// made with rows appended after them, far behind the appends, made over a
// table whose rowids moved, or not writable at all.
#include <cmath>
#include <limits>

#include "claims_fixture.hpp"
#include "velmora_claims/evidence_keys.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_claims/resolve.hpp"
#include "velmora_sqlite/connection.hpp"

namespace claimstest {

namespace vc = velmora::claims;
using R = vc::EvidenceRef;

namespace {

// The scan the keys stand in for, written out on its own: every node of the
// kind in store order, the first whose attributes say what the reference
// says. "id <id>" or the error's message.
std::optional<std::uint64_t> scan_index(const json& attrs, const char* name) {
  // Floats give nothing even if whole, so a page of 3.0 never equals 3. The result stays 64 bits
  // wide to keep 4294967296 apart from page 0, which it would become if cut to 32 bits.
  if (!attrs.is_object() || !attrs.contains(name)) return std::nullopt;
  const json& v = attrs[name];
  // nlohmann holds a non-negative integer as unsigned when it parses text but as signed when it is
  // built from a C++ int, so both forms have to be taken. A parsed -0 arrives as a signed 0 and
  // passes the next test.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int32_t> scan_milli(const json& attrs, const char* name) {
  if (!attrs.contains(name) || !attrs[name].is_number()) return std::nullopt;
  // 12.3456 becomes 12345.6 and rounds to 12346. std::round takes halves away from zero, so 0.0005
  // gives 1 and -0.0005 gives -1.
  const double m = std::round(attrs[name].get<double>() * 1000.0);
  if (std::isnan(m)) return 0;
  // The clamp works on the double, before the cast, because converting an out-of-range double to
  // an integer is undefined. 1e12 thus ends at 2147483647.
  return static_cast<std::int32_t>(std::clamp(m, -2147483648.0, 2147483647.0));
}

bool scan_string(const json& attrs, const char* name, const std::string& want) {
  // The type is tested first because get<std::string> throws on a number. A path stored as the
  // number 5 therefore does not match "5".
  return attrs.is_object() && attrs.contains(name) && attrs[name].is_string() && attrs[name].get<std::string>() == want;
}

std::optional<std::uint64_t> scan_first_line(const json& span, const char* name) {
  if (!span.contains(name) || !span[name].is_array() || span[name].empty()) return std::nullopt;
  // Wrapping the element in a small object reuses the integer rules of scan_index, so [10.0] is
  // refused like a page of 10.0.
  return scan_index(json{{"v", span[name][0]}}, "v");
}

// A kind is read in full before any node is compared, so one unreadable row fails every reference
// that has to search that kind, even if the match stands ahead of it.
std::string scan(const hc::HypergraphStore& store, hc::WorkspaceId ws, const R& ref) {
  // An empty result means no match in this kind. A read error comes back as a filled string, so
  // callers stop on it just as they stop on a match and never go on to another kind.
  auto first = [&](const char* kind, auto matches) -> std::optional<std::string> {
    auto nodes = store.nodes_by_kind(ws, *hc::SchemaKind::make(kind));
    if (!nodes) return "substrate error: " + nodes.error().message();
    for (const auto& n : *nodes)
      if (matches(n.attrs)) return "id " + n.id.to_string();
    return std::nullopt;
  };
  if (const auto* r = std::get_if<R::PdfSpan>(&ref.value)) {
    auto found = first("velmora.evidence.pdf_span", [&](const json& a) {
      return a.is_object() && scan_index(a, "page") == r->page && scan_milli(a, "y0") == r->y0_milli &&
             scan_milli(a, "y1") == r->y1_milli && scan_string(a, "path", r->path);
    });
    // Misses are compared as text too, so the resolver's wording is written out in full here. The
    // reference named "nowhere" ends in nowhere.pdf#p1#y1-1.
    return found.value_or("evidence not found: no pdf_span at " + r->path + "#p" + std::to_string(r->page) + "#y" +
                          std::to_string(r->y0_milli) + "-" + std::to_string(r->y1_milli));
  }
  if (const auto* r = std::get_if<R::DocPath>(&ref.value)) {
    auto found = first("velmora.code.doc_block", [&](const json& a) {
      if (!a.is_object() || !a.contains("span") || !a["span"].is_object()) return false;
      const json& span = a["span"];
      return scan_string(span, "file", r->file) && scan_first_line(span, "begin") == r->line_start &&
             scan_first_line(span, "end") == r->line_end;
    });
    return found.value_or("evidence not found: no doc_block at " + r->file + ":" + std::to_string(r->line_start) + "-" +
                          std::to_string(r->line_end));
  }
  // std::get throws for any other alternative, so the reference table may hold spans, doc blocks
  // and code paths but no node ids or lean declarations.
  const auto& r = std::get<R::CodePath>(ref.value);
  // All nodes of one kind are tried before the next kind, so the order of kCodeItemKinds outranks
  // the order of storage: a fn wins over a struct stored earlier under the same path. An
  // unreadable kind matters only if no earlier kind had a match.
  for (auto kind : vc::kCodeItemKinds) {
    auto found = first(std::string(kind).c_str(),
                       [&](const json& a) { return scan_string(a, "canonical_path", r.canonical_path); });
    if (found) return *found;
  }
  return "evidence not found: no code item with path " + r.canonical_path;
}

// Takes the same "id " and message forms as scan, so a wrong node, a wrong error and a match in
// place of a miss all show as unequal strings.
std::string resolved(const hc::HypergraphStore& store, hc::WorkspaceId ws, const R& ref) {
  auto id = vc::resolve_evidence_ref(ref, store, ws);
  return id ? "id " + id->to_string() : id.error().message();
}

const std::vector<std::pair<const char*, R>>& references() {
  // The labels double as lookup names for found(), so renaming one here means renaming it in the
  // tests as well. Several references point at nodes that a later stage stores; until then both
  // sides must report the same miss, so the whole table can be run at every stage.
  static const std::vector<std::pair<const char*, R>> refs = {
      {"rounded y0, first of equal spans", {R::PdfSpan{"a.pdf", 3, 12346, 20000}}},
      {"page 3.0 and 3e0 are no integers", {R::PdfSpan{"a.pdf", 30, 1000, 2000}}},
      {"-0 is page 0", {R::PdfSpan{"z.pdf", 0, 0, 0}}},
      {"1.0 and 1 are both 1000", {R::PdfSpan{"a.pdf", 4, 1000, 2000}}},
      {"a y0 held as a string", {R::PdfSpan{"a.pdf", 5, 1000, 2000}}},
      {"repeated path: the last counts", {R::PdfSpan{"b.pdf", 6, 1000, 2000}}},
      {"repeated path: the first does not", {R::PdfSpan{"a.pdf", 6, 1000, 2000}}},
      {"repeated page", {R::PdfSpan{"a.pdf", 7, 1000, 2000}}},
      {"attributes that are an array", {R::PdfSpan{"a.pdf", 8, 1000, 2000}}},
      {"an escaped path", {R::PdfSpan{"caf\xc3\xa9.pdf", 9, 1000, 2000}}},
      {"halves away from zero", {R::PdfSpan{"a.pdf", 10, 1, -1}}},
      {"saturated", {R::PdfSpan{"a.pdf", 11, 2147483647, -2147483647 - 1}}},
      {"another workspace's span", {R::PdfSpan{"a.pdf", 12, 1000, 2000}}},
      {"a workspace id in lower case", {R::PdfSpan{"a.pdf", 13, 1000, 2000}}},
      {"page past 32 bits", {R::PdfSpan{"a.pdf", 0, 1000, 2000}}},
      {"appended after the keys", {R::PdfSpan{"a.pdf", 20, 1000, 2000}}},
      {"another program's append", {R::PdfSpan{"a.pdf", 21, 1000, 2000}}},
      {"appended far behind the keys", {R::PdfSpan{"a.pdf", 22, 1000, 2000}}},
      {"one of many appended far behind", {R::PdfSpan{"c.pdf", 4000, 1000, 2000}}},
      {"nowhere", {R::PdfSpan{"nowhere.pdf", 1, 1, 1}}},
      {"doc block", {R::DocPath{"src/lib.rs", 3, 5}}},
      {"doc block with a bare line", {R::DocPath{"src/lib.rs", 7, 8}}},
      {"doc block with an empty begin", {R::DocPath{"src/lib.rs", 9, 9}}},
      {"doc block line 3.0", {R::DocPath{"src/lib.rs", 10, 10}}},
      {"doc block whose span is no object", {R::DocPath{"src/x.rs", 1, 1}}},
      {"doc block with a repeated file", {R::DocPath{"src/b.rs", 1, 2}}},
      {"doc block appended after the keys", {R::DocPath{"src/tail.rs", 1, 2}}},
      {"doc block nowhere", {R::DocPath{"src/lib.rs", 3, 6}}},
      {"fn before struct", {R::CodePath{"crate::Thing"}}},
      {"union never searched", {R::CodePath{"crate::U"}}},
      {"static", {R::CodePath{"crate::S"}}},
      {"a path held as a number", {R::CodePath{"5"}}},
      {"first of two modules", {R::CodePath{"crate::m"}}},
      {"fn appended after a keyed struct", {R::CodePath{"crate::E2"}}},
      {"enum appended after the keys", {R::CodePath{"crate::E"}}},
      {"case differs", {R::CodePath{"crate::thing"}}},
      {"code nowhere", {R::CodePath{"crate::Nowhere"}}},
      {"fn among many far behind", {R::CodePath{"crate::f17"}}},
  };
  return refs;
}

}  // namespace

// Stores nodes in stages and compares the resolver with the scan after each. The order of the
// stages counts: a lookup makes the keys, so nodes test the catching up only if they are stored
// after one.
class ResolveKeysTest : public ClaimsStoreTest {
 protected:
  // A row written by another program, attributes as given.
  hc::NodeId raw_node(const char* kind, const std::string& attrs, std::string ws = "",
                      const std::string& created_at = "1") {
    if (ws.empty()) ws = ws_.to_string();
    const auto id = hc::NodeId::mint();
    std::string quoted;
    // Single quotes are doubled as a SQL string needs. This is done for the attributes alone, so
    // the other arguments must hold no stray quote.
    for (char c : attrs) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The attributes go in as spelled, which keeps repeated keys, exponents and escapes that a
    // json value would lose. created_at stands outside quotes, so a caller may pass a number or a
    // quoted SQL string.
    EXPECT_EQ(raw_exec("INSERT INTO nodes VALUES ('" + id.to_string() + "', '" + ws + "', '" + kind + "', '0.1', '" +
                       quoted + "', '{}', 'h', " + created_at + ", '" + hc::PrincipalId::mint().to_string() + "')"),
              "");
    return id;
  }
  hc::Node span(json attrs) { return add_node("velmora.evidence.pdf_span", std::move(attrs)); }
  // The default y0 of 1 and y1 of 2 become 1000 and 2000 thousandths, the figures that appear in
  // the references.
  static json at(const char* path, json page, json y0 = 1, json y1 = 2) {
    return {{"path", path}, {"page", std::move(page)}, {"y0", std::move(y0)}, {"y1", std::move(y1)}};
  }

  // Page numbers tie these spans to the references. Where the spelling of the JSON is the point,
  // the row goes in through raw_node; the others are written by the store. The first two spans are
  // equal, so the earlier one has to be chosen.
  void store_first_nodes() {
    span(at("a.pdf", 3, 12.3456, 20));
    span(at("a.pdf", 3, 12.3456, 20));
    raw_node("velmora.evidence.pdf_span", R"({"page":3.0,"path":"a.pdf","y0":1,"y1":2})");
    // Both 30.0 here and 3e1 on the next row parse as floats, so a reference to page 30 must find
    // neither.
    raw_node("velmora.evidence.pdf_span", R"({"page":30.0,"path":"a.pdf","y0":1,"y1":2})");
    raw_node("velmora.evidence.pdf_span", R"({"page":3e1,"path":"a.pdf","y0":1,"y1":2})");
    // The integer -0 is page 0 and counts, and a y1 of -0.0 rounds to 0 thousandths.
    raw_node("velmora.evidence.pdf_span", R"({"page":-0,"path":"z.pdf","y0":0,"y1":-0.0})");
    raw_node("velmora.evidence.pdf_span", R"({"page":4,"path":"a.pdf","y0":1.0,"y1":2.000})");
    span(at("a.pdf", 4));
    raw_node("velmora.evidence.pdf_span", R"({"page":5,"path":"a.pdf","y0":"1","y1":2})");
    // With a repeated key the parser keeps the last value, so this span belongs to b.pdf and a
    // lookup under a.pdf must miss. In the next row the page is 7, not 1.
    raw_node("velmora.evidence.pdf_span", R"({"path":"a.pdf","path":"b.pdf","page":6,"y0":1,"y1":2})");
    raw_node("velmora.evidence.pdf_span", R"({"page":1,"page":7,"path":"a.pdf","y0":1,"y1":2})");
    raw_node("velmora.evidence.pdf_span", R"([{"page":8,"path":"a.pdf","y0":1,"y1":2}])");
    // The escape decodes to the two UTF-8 bytes that the reference spells out. Coordinates, unlike
    // pages, take any spelling of a number: 1e0 and 0.2e1 are 1000 and 2000 thousandths.
    raw_node("velmora.evidence.pdf_span", R"({"page":9,"path":"caf\u00e9.pdf","y0":1e0,"y1":0.2e1})");
    span(at("a.pdf", 10, 0.0005, -0.0005));
    span(at("a.pdf", 11, 1e12, -1e12));
    add_node("velmora.evidence.pdf_span", at("a.pdf", 12), hc::WorkspaceId::mint());
    std::string lower = ws_.to_string();
    // std::tolower is undefined for a negative char, hence the cast to unsigned char first.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    raw_node("velmora.evidence.pdf_span", at("a.pdf", 13).dump(), lower);
    // Cut to 32 bits this page would be 0, and the reference to page 0 of a.pdf would wrongly
    // match. The next page is the largest 64-bit value, which would read as -1 if taken as signed.
    span(at("a.pdf", json(4294967296ull)));
    span(at("a.pdf", json(18446744073709551615ull)));

    auto doc = [&](json s) { add_node("velmora.code.doc_block", {{"span", std::move(s)}}); };
    doc({{"file", "src/lib.rs"}, {"begin", 3}, {"end", 5}});
    doc({{"file", "src/lib.rs"}, {"begin", {3, 1}}, {"end", {5, 9}}});
    doc({{"file", "src/lib.rs"}, {"begin", 7}, {"end", {8}}});
    doc({{"file", "src/lib.rs"}, {"begin", json::array()}, {"end", {9}}});
    raw_node("velmora.code.doc_block", R"({"span":{"file":"src/lib.rs","begin":[10.0],"end":[10]}})");
    // The span is a string here, so reading a file name from inside it must give a miss and not an
    // exception.
    add_node("velmora.code.doc_block", {{"span", "src/x.rs:1-1"}});
    raw_node("velmora.code.doc_block", R"({"span":{"file":"src/a.rs","file":"src/b.rs","begin":[1],"end":[2,4]}})");

    // The struct is stored ahead of the fn on purpose, so that picking the earliest node would
    // give the wrong answer.
    add_node("velmora.code.struct", {{"canonical_path", "crate::Thing"}});
    add_node("velmora.code.fn", {{"canonical_path", "crate::Thing"}});
    // Union is not among the searched kinds, so this node is there to be missed.
    add_node("velmora.code.union", {{"canonical_path", "crate::U"}});
    add_node("velmora.code.static", {{"canonical_path", "crate::S"}});
    add_node("velmora.code.fn", {{"canonical_path", 5}});
    add_node("velmora.code.module", {{"canonical_path", "crate::m"}});
    add_node("velmora.code.module", {{"canonical_path", "crate::m"}, {"extra", 1}});
    // Stands alone for now and is the match for crate::E2 until the tail stage adds a fn with the
    // same path.
    add_node("velmora.code.struct", {{"canonical_path", "crate::E2"}});
  }

  // Meant to run once a lookup has made the keys, so that these rows lie past them. One span goes
  // in by raw SQL, so the keys cannot depend on the store having seen each append.
  void store_tail_nodes() {
    span(at("a.pdf", 3, 12.3456, 20));  // a third equal span, after the keyed ones
    span(at("a.pdf", 20));
    raw_node("velmora.evidence.pdf_span", at("a.pdf", 21).dump());
    add_node("velmora.code.doc_block", {{"span", {{"file", "src/tail.rs"}, {"begin", {1}}, {"end", {2}}}}});
    // Fn is searched before struct, so this node takes crate::E2 over from the struct already in
    // the keys. A lookup that stopped at the first keyed match would return the struct.
    add_node("velmora.code.fn", {{"canonical_path", "crate::E2"}});
    add_node("velmora.code.enum", {{"canonical_path", "crate::E"}});
  }

  // More spans and code items than a lookup reads past the keys, among
  // claims, then one more span.
  void store_far_behind() {
    std::vector<hc::Node> nodes;
    auto add = [&](const char* kind, json attrs) {
      nodes.push_back(*hc::node_new({.workspace_id = ws_,
                                     .kind = *hc::SchemaKind::make(kind),
                                     .schema_version = {0, 1},
                                     .attrs = std::move(attrs),
                                     .created_by = hc::PrincipalId::mint()},
                                    *registry_));
    };
    // The <= makes kNodeKeyTail + 1 nodes of each kind, one more than the limit. The reference to
    // page 4000 of c.pdf is a match only if that limit is at least 4000; below it, both sides
    // report a miss.
    for (std::size_t i = 0; i <= hc::kNodeKeyTail; ++i) {
      add("velmora.claim.assertion", {{"text", "claim " + std::to_string(i)}});
      add("velmora.evidence.pdf_span", at("c.pdf", i));
      add("velmora.code.fn", {{"canonical_path", "crate::f" + std::to_string(i)}});
    }
    // A failed ASSERT leaves this helper but not the test that called it, so the comparisons would
    // still run, without the new rows.
    ASSERT_TRUE(store().append_records(nodes, {}));
    span(at("a.pdf", 22));
  }

  // Agreement alone would also hold if both sides missed everything, which is why the tests check
  // some results through found() as well.
  void expect_as_scan(const hc::HypergraphStore& s) {
    for (const auto& [name, ref] : references()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(resolved(s, ws_, ref), scan(s, ws_, ref));
    }
  }
  // An unknown label gives a text that starts with neither "id " nor an error prefix, so a
  // mistyped name fails the caller's check.
  std::string found(const char* name) {
    for (const auto& [n, ref] : references())
      if (std::string_view(n) == name) return resolved(store(), ws_, ref);
    return "no such reference";
  }
};

TEST_F(ResolveKeysTest, FindsWhatTheScanFindsWhateverTheKeysState) {
  store_first_nodes();
  // Before any comparison: a copy of the file the keys never reached.
  std::filesystem::copy_file(dir_ / "ws.sqlite", dir_ / "copy.sqlite");

  {
    SCOPED_TRACE("keys made by the first lookup");
    // This call makes the keys, so it has to come before any stage that talks of rows after them.
    expect_as_scan(store());
    // The fixture says what it means to.
    EXPECT_EQ(found("rounded y0, first of equal spans").rfind("id ", 0), 0u);
    EXPECT_EQ(found("repeated path: the last counts").rfind("id ", 0), 0u);
    EXPECT_EQ(found("an escaped path").rfind("id ", 0), 0u);
    EXPECT_EQ(found("doc block").rfind("id ", 0), 0u);
    EXPECT_EQ(found("fn before struct").rfind("id ", 0), 0u);
    EXPECT_EQ(found("union never searched"), "evidence not found: no code item with path crate::U");
  }
  {
    SCOPED_TRACE("rows appended after the keys");
    store_tail_nodes();
    expect_as_scan(store());
  }
  {
    SCOPED_TRACE("keys far behind the appends");
    store_far_behind();
    expect_as_scan(store());
  }
  {
    SCOPED_TRACE("rowids that moved under the keys");
    // The key state now names an id that no node has, so the place up to which the keys were made
    // no longer checks out. The resolver has to notice this and still answer as the scan does.
    ASSERT_EQ(raw_exec("UPDATE node_keys_state SET through_id = '" + hc::NodeId::mint().to_string() + "'"), "");
    expect_as_scan(store());
  }
  {
    SCOPED_TRACE("a file that cannot take keys");
    // The copy was taken before the first lookup, so it has no keys, and a read-only connection
    // cannot add them. References must still resolve without them.
    auto db = velmora::sqlite::Connection::open(dir_ / "copy.sqlite", {.read_only = true});
    ASSERT_TRUE(db);
    const auto read_only = hc::HypergraphStore::from_connection(std::move(*db));
    expect_as_scan(read_only);
    // Proves a real match on the copy, since a store in which every read failed would agree with
    // the scan too.
    EXPECT_EQ(resolved(read_only, ws_, {R::PdfSpan{"a.pdf", 3, 12346, 20000}}).rfind("id ", 0), 0u);
  }
  {
    SCOPED_TRACE("keys kept in the file for the next open");
    // The first store is closed before the file is opened again, so the second one starts from
    // what the file holds.
    store_.reset();
    auto reopened = hc::HypergraphStore::open(dir_ / "ws.sqlite");
    ASSERT_TRUE(reopened);
    expect_as_scan(*reopened);
  }
}

// Two kinds each get one bad row. The rows are met twice, first in the stretch after the keys and
// then, once the keys are updated, through the keys; both ways must fail exactly where the scan
// fails.
TEST_F(ResolveKeysTest, ANodeThatDoesNotReadFailsAsTheScanOfItsKindFails) {
  store_first_nodes();
  ASSERT_TRUE(vc::update_evidence_keys(store()));
  // Keyed as unreadable, and one more read past the keys.
  raw_node("velmora.evidence.pdf_span", "{bad");
  // The attributes are fine here but created_at is text, so this row fails in another column than
  // the span with malformed JSON. Its path is in no reference; it is there to make the enum kind
  // unreadable.
  raw_node("velmora.code.enum", R"({"canonical_path":"crate::Late"})", "", "'not a number'");
  {
    SCOPED_TRACE("read past the keys");
    expect_as_scan(store());
  }
  // Updating has to succeed in spite of the bad rows. If the keys left them out without a trace, a
  // later lookup would return a match where the scan reports an error.
  ASSERT_TRUE(vc::update_evidence_keys(store()));
  {
    SCOPED_TRACE("keyed");
    expect_as_scan(store());
  }
  // A match of a kind searched before the bad one still resolves; the span
  // kind, which holds the bad row, fails whole.
  EXPECT_EQ(found("fn before struct").rfind("id ", 0), 0u);
  EXPECT_EQ(found("rounded y0, first of equal spans").rfind("substrate error: ", 0), 0u);
  // The static node itself is fine, but the enum kind is searched before it, and the bad row there
  // ends the search.
  EXPECT_EQ(found("static").rfind("substrate error: ", 0), 0u);
}

}  // namespace claimstest
