/*
 * Decodes evidence references from JSON tables and checks the exact value or the exact refusal
 * message. Well-formed rows go through evidence_ref_from_json on a parsed value and then through
 * evidence_ref_from_text on the raw text, and both must agree. Repeated keys are tried on the text
 * reader alone, because a parsed value has already dropped the repeat. The last test decodes a
 * sequence of references and looks at the error that a bad element passes up.
 */
#include <gtest/gtest.h>

#include "velmora_claims/evidence_ref.hpp"

namespace vc = velmora::claims;
using nlohmann::json;
using R = vc::EvidenceRef;

// Two forms are accepted: a map tagged by kind, whose keys may come in any order and may include
// unknown ones, and an array that starts with the tag and then lists the fields by position.
// Numbers sit on the type limits: 2147483647 is the largest i32 and 4294967295 the largest u32, so
// a decoder that narrowed line_end through a signed 32-bit value would fail its row.
TEST(EvidenceRefTest, DecodesEveryVariantInBothForms) {
  struct Row {
    const char* text;
    vc::EvidenceRef expected;
  };
  const Row rows[] = {
      {R"({"kind":"node_id","id":"01arz3ndektsv4rrffq69g5fav"})", {R::NodeId{"01arz3ndektsv4rrffq69g5fav"}}},
      {R"({"id":"x","kind":"node_id","extra":[1,{}]})", {R::NodeId{"x"}}},
      {R"({"kind":"pdf_span","path":"a.pdf","page":3,"y0_milli":-5,"y1_milli":2147483647})",
       {R::PdfSpan{"a.pdf", 3, -5, 2147483647}}},
      {R"({"kind":"code_path","canonical_path":"crate::m::f"})", {R::CodePath{"crate::m::f"}}},
      {R"({"kind":"doc_path","file":"src/lib.rs","line_start":1,"line_end":4294967295})",
       {R::DocPath{"src/lib.rs", 1, 4294967295u}}},
      {R"({"kind":"lean_decl","project_key":"p","decl_path":"Foo.bar"})", {R::LeanDecl{"p", "Foo.bar"}}},
      {R"(["node_id","x"])", {R::NodeId{"x"}}},
      {R"(["pdf_span","a.pdf",3,-5,7])", {R::PdfSpan{"a.pdf", 3, -5, 7}}},
      {R"(["lean_decl","p","Foo.bar"])", {R::LeanDecl{"p", "Foo.bar"}}},
  };
  // The ASSERT ends the test at the first row that does not decode, because the comparison after
  // it dereferences the result. The trace puts the row's JSON into the failure output, which would
  // otherwise not say which row it was.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto from_value = vc::evidence_ref_from_json(json::parse(row.text));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, row.expected);
    auto from_text = vc::evidence_ref_from_text(row.text);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, row.expected);
  }
}

// Messages are compared whole, so a change of wording in the decoder breaks this test. Integers
// have two kinds of refusal: a number outside the range, such as -1 for a u32, is an invalid
// value, while 5.0 or a string is an invalid type. A whole-valued float is thus still no integer.
// Tags compare with case, so Node_Id is unknown.
TEST(EvidenceRefTest, RefusalMessages) {
  // Shared tail of the unknown-tag messages. The tags stand in a set order, so the decoder has to
  // list them in that same order.
  const std::string kUnknown = ", expected one of `node_id`, `pdf_span`, `code_path`, `doc_path`, `lean_decl`";
  struct Row {
    const char* text;
    std::string message;
  };
  // Lengths in the array form leave out the tag: ["pdf_span","a",1] has length 2 where 4 are
  // expected. Too few and too many elements read differently, the first naming the struct variant
  // and the second a plain sequence. An empty array lacks its tag and is reported as a missing
  // kind, not as a length.
  const Row rows[] = {
      {R"({"id":"x"})", "missing field `kind`"},
      {R"({"kind":"node_id"})", "missing field `id`"},
      {R"({"kind":"pdf_span","path":"a","page":1,"y1_milli":2})", "missing field `y0_milli`"},
      {R"({"kind":"node"})", "unknown variant `node`" + kUnknown},
      {R"({"kind":"Node_Id","id":"x"})", "unknown variant `Node_Id`" + kUnknown},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":{}})", "invalid type: map, expected variant identifier"},
      {R"({"kind":"node_id","id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"node_id","id":null})", "invalid type: null, expected a string"},
      {R"({"kind":"node_id","id":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"kind":"node_id","id":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"kind":"pdf_span","path":"a","page":-1,"y0_milli":0,"y1_milli":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"pdf_span","path":"a","page":5.0,"y0_milli":0,"y1_milli":0})",
       "invalid type: floating point `5.0`, expected u32"},
      {R"({"kind":"pdf_span","path":"a","page":4294967296,"y0_milli":0,"y1_milli":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"pdf_span","path":"a","page":"3","y0_milli":0,"y1_milli":0})",
       "invalid type: string \"3\", expected u32"},
      {R"({"kind":"pdf_span","path":"a","page":1,"y0_milli":2147483648,"y1_milli":0})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"pdf_span","path":"a","page":1,"y0_milli":-2147483649,"y1_milli":0})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"kind":"doc_path","file":"f","line_start":1e16,"line_end":1})",
       "invalid type: floating point `1e16`, expected u32"},
      {R"("node_id")", "invalid type: string \"node_id\", expected internally tagged enum EvidenceRef"},
      {"5", "invalid type: integer `5`, expected internally tagged enum EvidenceRef"},
      {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum EvidenceRef"},
      {"null", "invalid type: null, expected internally tagged enum EvidenceRef"},
      {"[]", "missing field `kind`"},
      {R"(["node_id"])", "invalid length 0, expected struct variant EvidenceRef::NodeId with 1 element"},
      {R"(["pdf_span","a",1])", "invalid length 2, expected struct variant EvidenceRef::PdfSpan with 4 elements"},
      {R"(["code_path"])", "invalid length 0, expected struct variant EvidenceRef::CodePath with 1 element"},
      {R"(["doc_path","f"])", "invalid length 1, expected struct variant EvidenceRef::DocPath with 3 elements"},
      {R"(["lean_decl","p"])", "invalid length 1, expected struct variant EvidenceRef::LeanDecl with 2 elements"},
      {R"(["node_id","x","y"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["lean_decl","p","d",1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["nope","x"])", "unknown variant `nope`" + kUnknown},
      {R"([1,"x"])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["node_id",7])", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto from_value = vc::evidence_ref_from_json(json::parse(row.text));
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error(), row.message);
    // The text reader must give the same words as the value decoder, so a caller may take either
    // path and report the same refusal.
    auto from_text = vc::evidence_ref_from_text(row.text);
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error(), row.message);
  }
}

// nlohmann's parser keeps one value for a repeated key, so the repeat can be noticed only while
// the text is being read. Refusals follow reading order, which is why an unknown first kind is
// reported ahead of the second kind. A repeat is refused even if both values are equal, as in the
// first row.
TEST(EvidenceRefTest, DuplicatesAreRefusedWhenReadingText) {
  struct Row {
    const char* text;
    std::string message;
  };
  const Row rows[] = {
      {R"({"kind":"node_id","kind":"node_id","id":"x"})", "duplicate field `kind`"},
      {R"({"kind":"node_id","id":"x","id":"y"})", "duplicate field `id`"},
      // The first occurrence is read before the second is met.
      {R"({"kind":"node_id","id":5,"id":"y"})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"bogus","kind":"node_id"})",
       "unknown variant `bogus`, expected one of `node_id`, `pdf_span`, `code_path`, `doc_path`, `lean_decl`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = vc::evidence_ref_from_text(row.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.message);
  }
  // Duplicates inside a field's nested value are not the reader's business.
  EXPECT_TRUE(vc::evidence_ref_from_text(R"({"kind":"node_id","id":"x","meta":{"a":1,"a":2}})"));
  // The object is never closed, so this is not JSON at all. The check is for failure alone, since
  // the message would come from the parser.
  EXPECT_FALSE(vc::evidence_ref_from_text(R"({"kind":"node_id")"));
}

// Elements may mix the map and array forms, and they keep their order. One bad element fails the
// whole list, so no partial result comes back.
TEST(EvidenceRefTest, ListDecoding) {
  auto ok = vc::evidence_refs_from_json(json::parse(R"([{"kind":"node_id","id":"a"},["code_path","p"]])"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1], (R{R::CodePath{"p"}}));
  auto bad = vc::evidence_refs_from_json(json::parse(R"([{"kind":"node_id","id":"a"},{"kind":"node"}])"));
  ASSERT_FALSE(bad);
  // rfind with start 0 can match nowhere but at the beginning, so this is a prefix test. It also
  // shows that the element's message is passed up with no index or other words in front.
  EXPECT_EQ(bad.error().rfind("unknown variant `node`", 0), 0u);
  // An empty map is refused by its type and not taken for an empty list.
  EXPECT_EQ(vc::evidence_refs_from_json(json::object()).error(), "invalid type: map, expected a sequence");
}
