// Decoding of the argument records: one table per record family, each row an
// arguments text and the expected outcome.
#include <gtest/gtest.h>

#include "hypergraph_core/error.hpp"
#include "velmora_claims/evidence_ref.hpp"
#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/json_text.hpp"

namespace velmora::daemon::mcp {
namespace {

// Runs the decoder on a JSON text. An empty text stands for a call without arguments and leaves
// the record default-constructed, which is different from passing "{}" or "null". A text that does
// not parse is a mistake in the table: it fails the test and returns an error no row expects.
template <class T>
std::expected<T, ArgsError> decode(std::string_view text) {
  ToolArguments a;
  if (!text.empty()) {
    auto parsed = parse_json_text(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    if (!parsed) return std::unexpected(ArgsError{"bad test input", {}});
    a.value = parsed->value;
    // A parsed JSON object holds one value per key, so repeated members have to travel beside it
    // for the decoder to refuse them.
    a.duplicates = parsed->duplicates;
  }
  return decode_args<T>(a);
}

// `args` owns its text because some rows are assembled at run time around an identifier. Rows that
// expect a decoder failure leave `kind` out, and the empty default is then compared as strictly as
// a named one.
struct Row {
  const char* name;
  std::string args;
  std::optional<std::string> error;  // absent: decodes; else the exact text
  std::string_view kind = {};        // empty: the decoder's failure; else the refusal's kind
};

// A row without an error only has to decode; field values are checked by separate calls in the
// tests. ASSERT_FALSE returns from this function alone, so a wrongly accepted row skips the rest
// of its table while the calling test goes on.
template <class T>
void run_table(std::initializer_list<Row> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = decode<T>(row.args);
    if (!row.error) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, *row.error);
      EXPECT_EQ(r.error().kind, row.kind);
    }
  }
}

// A well-formed ULID that prints back exactly as written, so tests can compare the decoded
// identifier with this text.
constexpr std::string_view kUlid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Splices the identifier between two pieces of JSON, which must supply the quotes themselves:
// `{"claim_id": "` and `"}` give a complete object.
std::string with_id(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kUlid) + std::string(after);
}

// What the domain says of a value the wire form takes.
std::string reference_refusal(std::string_view evidence_item) {
  // Takes the expected wording from the domain's own reader, so the tables need no change when
  // that wording does. Pass only items the reader refuses: error() on a result that holds a value
  // is undefined.
  return claims::evidence_ref_from_json(nlohmann::json::parse(evidence_item)).error();
}
std::string ulid_refusal(std::string_view text) {
  // The same precondition holds here: `text` must fail to parse as an identifier.
  return hypergraph_core::HypergraphError::invalid_ulid(hypergraph_core::NodeId::parse(text).error()).message();
}

// Even a record without fields checks the outer shape. Absent and null arguments count as an empty
// object, while an array or a number is refused. The message quotes a scalar's value ("an integer
// 5") but only names the type of an array.
TEST(DecodeArgs, EmptyArgsTakesAnyObject) {
  run_table<EmptyArgs>({
      {"absent arguments", "", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"unknown member", R"({"unexpected": 1})", std::nullopt},
      {"null arguments", "null", std::nullopt},
      {"not an object", "[1]", "invalid type: expected an object of arguments, found an array"},
      {"a number", "5", "invalid type: expected an object of arguments, found an integer 5"},
  });
}

TEST(DecodeArgs, Counts) {
  // "Invalid type" and "invalid value" are different outcomes: -1 is an integer out of range,
  // while 5.0 is not an integer at all. 18446744073709551615 is the largest 64-bit count; one more
  // no longer fits an integer, is parsed as a floating-point number and so fails as a type.
  // Repeats are refused only for fields the record knows, so two `x` members pass.
  run_table<LibraryListArgs>({
      {"absent", "{}", std::nullopt},
      {"null is absent", R"({"limit": null})", std::nullopt},
      {"zero", R"({"limit": 0})", std::nullopt},
      {"largest 64-bit", R"({"limit": 18446744073709551615})", std::nullopt},
      {"fraction-looking integer", R"({"limit": 5.0})",
       "invalid type for `limit`: expected a non-negative integer, found a floating-point number 5.0"},
      {"negative", R"({"limit": -1})",
       "invalid value for `limit`: expected a non-negative integer, found an integer -1"},
      {"beyond 64 bits", R"({"limit": 18446744073709551616})",
       "invalid type for `limit`: expected a non-negative integer, found a floating-point number 1.8446744073709552e+19"},
      {"string", R"({"limit": "5"})", "invalid type for `limit`: expected a non-negative integer, found a string \"5\""},
      {"duplicate", R"({"limit": 1, "limit": 2})", "duplicate field `limit`"},
      {"duplicate unknown key is skipped", R"({"x": 1, "x": 2})", std::nullopt},
  });
  auto r = decode<LibraryOcrBlocksArgs>(R"({"key": "k", "page": 0, "kind": "figure"})");
  ASSERT_TRUE(r.has_value());
  // Page 0 must arrive as a given value and not be mistaken for an absent one.
  EXPECT_EQ(r->page, 0u);
  EXPECT_EQ(r->kind, OcrBlockKind::Figure);
  // Null means absent only where a field is optional: a null `kind` decodes, but a null `key` is a
  // wrong type, not a missing field.
  run_table<LibraryOcrBlocksArgs>({
      {"missing key", R"({"page": 1})", "missing field `key`"},
      {"null key", R"({"key": null})", "invalid type for `key`: expected a string, found null"},
      {"negative page", R"({"key": "k", "page": -1})",
       "invalid value for `page`: expected a non-negative integer, found an integer -1"},
      {"fractional page", R"({"key": "k", "page": 1.5})",
       "invalid type for `page`: expected a non-negative integer, found a floating-point number 1.5"},
      {"unknown kind", R"({"key": "k", "kind": "table"})",
       "unknown variant `table` for `kind`, expected one of `text`, `figure`, `equation`"},
      {"null kind is absent", R"({"key": "k", "kind": null})", std::nullopt},
  });
}

TEST(DecodeArgs, RetrieveKeepsFloatsAndRefusesRepeats) {
  // A weight may be written as an integer, so 1 becomes 1.0f. 0.25 has an exact binary form, which
  // makes the plain equality check below sound.
  auto r = decode<RetrieveArgs>(R"({"query": "q", "top_k": 3, "lex_weight": 1, "dense_weight": 0.25, "nli_top_n": null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->top_k, 3u);
  EXPECT_EQ(r->lex_weight, 1.0f);
  EXPECT_EQ(r->dense_weight, 0.25f);
  EXPECT_FALSE(r->nli_top_n.has_value());
  // The repeated `top_k` carries the same value twice and is still refused: it is the repetition
  // that counts, not a conflict between values.
  run_table<RetrieveArgs>({
      {"missing query", "{}", "missing field `query`"},
      {"weight as text", R"({"query": "q", "lex_weight": "high"})",
       "invalid type for `lex_weight`: expected a number, found a string \"high\""},
      {"repeated top_k", R"({"query": "q", "top_k": 1, "top_k": 1})", "duplicate field `top_k`"},
      {"repeated query", R"({"query": "a", "query": "b"})", "duplicate field `query`"},
  });
}

TEST(DecodeArgs, ListsWithDefaults) {
  // `evidence` is left out and becomes an empty list, and a null `kind` falls back to the default
  // claim kind.
  auto a = decode<AuthorClaimArgs>(R"({"text": "t", "verified": true, "kind": null})");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_TRUE(a->evidence.empty());
  EXPECT_EQ(a->verified, true);
  EXPECT_EQ(a->kind, claims::kKindClaimAssertion);
  // Two identifiers are needed here: with_id places the first as the claim id, and the second is
  // joined by hand inside the evidence item.
  auto c = decode<CommitClaimArgs>(with_id(R"({"claim_id": ")", R"(", "evidence": [{"kind": "node_id", "id": ")") +
                                   std::string(kUlid) + R"("}]})");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->claim_id.to_string(), kUlid);
  ASSERT_EQ(c->evidence.size(), 1u);
  // A list may be left out but not set to null. The claim id "x" in the last two rows is no ULID
  // either, yet the type of `evidence` is what gets reported, because identifiers are judged only
  // after every field has decoded.
  run_table<CommitClaimArgs>({
      {"evidence left out", with_id(R"({"claim_id": ")", R"("})"), std::nullopt},
      {"evidence null", R"({"claim_id": "x", "evidence": null})",
       "invalid type for `evidence`: expected an array, found null"},
      {"evidence not a list", R"({"claim_id": "x", "evidence": {}})",
       "invalid type for `evidence`: expected an array, found an object"},
  });
}

// A value the wire form takes but the domain refuses is the tool's refusal,
// looked at once every field has decoded, in field order.
TEST(DecodeArgs, ClaimRecordsRefuseWhatTheDomainDoesNotRead) {
  // The kind names the refused field, and a plain decoding failure leaves it empty. Unlike a
  // repeated field of the record itself, a repeat inside an evidence item is not a decoding
  // failure: the item with `node_id` and then `nope` must be refused in the same words as one
  // holding `nope` alone.
  run_table<CommitClaimArgs>({
      {"claim id no ULID", R"({"claim_id": "x"})", "invalid claim_id: " + ulid_refusal("x"), "claim_id"},
      {"evidence item no reference", with_id(R"({"claim_id": ")", R"(", "evidence": [3]})"),
       "bad evidence: " + reference_refusal("3"), "evidence"},
      {"the claim id is refused before the evidence", R"({"claim_id": "x", "evidence": [3]})",
       "invalid claim_id: " + ulid_refusal("x"), "claim_id"},
      {"a decoding failure comes before any refusal", R"({"claim_id": "x", "evidence": 3})",
       "invalid type for `evidence`: expected an array, found an integer 3"},
      {"repeats inside an item reach the reader as its last value",
       with_id(R"({"claim_id": ")", R"(", "evidence": [{"kind": "node_id", "kind": "nope"}]})"),
       "bad evidence: " + reference_refusal(R"({"kind": "nope"})"), "evidence"},
  });
  // The wording and kind for a bad claim id match those of CommitClaimArgs.
  run_table<GetProvenanceArgs>({
      {"claim id no ULID", R"({"claim_id": "zz"})", "invalid claim_id: " + ulid_refusal("zz"), "claim_id"},
      {"claim id given", with_id(R"({"claim_id": ")", R"("})"), std::nullopt},
  });
  // Here evidence and provenance share one prefix and one kind, "claim_args", where
  // CommitClaimArgs names the field. An unknown provenance counts as a refusal too, so it is
  // reported after type errors in later fields such as `lang`, and after bad evidence. Names are
  // case-sensitive: `Typed` is not `typed`.
  run_table<AuthorClaimArgs>({
      {"evidence item no reference", R"({"text": "t", "evidence": [{}]})",
       "bad claim args: " + reference_refusal("{}"), "claim_args"},
      {"provenance not named", R"({"text": "t", "provenance": "Typed"})",
       "bad claim args: unknown variant `Typed`, expected one of `typed`, `manual`, `ingested`, `mined`", "claim_args"},
      {"evidence refused before provenance", R"({"text": "t", "evidence": [{}], "provenance": "x"})",
       "bad claim args: " + reference_refusal("{}"), "claim_args"},
      {"a later field's type before the evidence", R"({"text": "t", "evidence": [{}], "lang": 5})",
       "invalid type for `lang`: expected a string, found an integer 5"},
      {"null provenance keeps the default", R"({"text": "t", "provenance": null})", std::nullopt},
  });
  auto a = decode<AuthorClaimArgs>(R"({"text": "t", "provenance": "mined", "lang": "de", "speaker_label": "s"})");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->provenance, claims::ClaimProvenance::Mined);
  EXPECT_EQ(a->lang, "de");
  EXPECT_FALSE(a->verified);
  EXPECT_EQ(a->speaker_label, "s");
}

TEST(DecodeArgs, RequestListsWithDefaults) {
  // `span_ids` has no default, unlike the evidence list of a claim. Errors inside a list give the
  // zero-based position, so the second element is `span_ids[1]`. The claim id "c" is no ULID and
  // still decodes, so this record does not check identifiers while decoding.
  run_table<ScoreFaithfulnessArgs>({
      {"both given", R"({"claim_id": "c", "span_ids": ["a", "b"]})", std::nullopt},
      {"span_ids required", R"({"claim_id": "c"})", "missing field `span_ids`"},
      {"span id not text", R"({"claim_id": "c", "span_ids": ["a", 2]})",
       "invalid type for `span_ids[1]`: expected a string, found an integer 2"},
  });
  // Leaving the scope list out is fine, but null is refused, as for `evidence`.
  run_table<RegisterNoFindingsArgs>({
      {"scope ids left out", R"({"agent": "a", "scope_summary": "s"})", std::nullopt},
      {"scope ids null", R"({"agent": "a", "scope_summary": "s", "scope_node_ids": null})",
       "invalid type for `scope_node_ids`: expected an array, found null"},
  });
}

TEST(DecodeArgs, FindingWithCoordinates) {
  // A coordinate can be an object with `kind` and `value` or a two-element array in that order.
  // This input mixes both forms and adds an unknown member, which is ignored.
  auto r = decode<RegisterFindingArgs>(
      R"({"agent": "a", "explanation": "e", "severity": "warning",
          "evidence_coords": [{"kind": "page", "value": "3"}, ["section_id", "2.1"]], "extra": true})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->severity, claims::FindingSeverity::Warning);
  ASSERT_EQ(r->evidence_coords.size(), 2u);
  // The second coordinate came in array form, so its first element must have become the kind and
  // its second the value.
  EXPECT_EQ(r->evidence_coords[1].kind, claims::EvidenceCoordKind::SectionId);
  EXPECT_EQ(r->evidence_coords[1].value, "2.1");
  EXPECT_TRUE(r->span_ids.empty());
  // Errors inside a coordinate carry its position: a missing or repeated member is reported "at
  // `evidence_coords[0]`", a bad kind as `evidence_coords[0].kind`. An array must have exactly two
  // elements, and three fail on length before the kind matters. Unknown members may repeat inside
  // a coordinate just as they may at the top level.
  run_table<RegisterFindingArgs>({
      {"no coordinates is for the engine to refuse",
       R"({"agent": "a", "explanation": "e", "severity": "info", "evidence_coords": []})", std::nullopt},
      {"severity in the wrong case",
       R"({"agent": "a", "explanation": "e", "severity": "Critical", "evidence_coords": []})",
       "unknown variant `Critical` for `severity`, expected one of `critical`, `warning`, `info`"},
      {"coordinate without value",
       R"({"agent": "a", "explanation": "e", "severity": "info", "evidence_coords": [{"kind": "line"}]})",
       "missing field `value` at `evidence_coords[0]`"},
      {"coordinate array of three",
       R"({"agent": "a", "explanation": "e", "severity": "info", "evidence_coords": [["line", "1", "2"]]})",
       "invalid length 3 for `evidence_coords[0]`, expected an object or an array of 2 elements"},
      {"coordinate kind unknown",
       R"({"agent": "a", "explanation": "e", "severity": "info", "evidence_coords": [["row", "1"]]})",
       "unknown variant `row` for `evidence_coords[0].kind`, expected one of `page`, `line`, `figure_id`, "
       "`equation_id`, `section_id`"},
      {"coordinate member repeated",
       R"({"agent": "a", "explanation": "e", "severity": "info",
           "evidence_coords": [{"kind": "line", "value": "1", "value": "2"}]})",
       "duplicate field `value` at `evidence_coords[0]`"},
      // Repeats are looked up by their object's pointer: "/evidence_coords/1"
      // must not take those of "/evidence_coords/10".
      {"coordinate member repeated in the eleventh of many",
       R"({"agent": "a", "explanation": "e", "severity": "info", "evidence_coords": [)"
       R"({"kind": "line", "value": "0"}, {"kind": "line", "value": "1", "x": 1, "x": 2}, )"
       R"(["line", "2"], ["line", "3"], ["line", "4"], ["line", "5"], ["line", "6"], ["line", "7"], ["line", "8"], )"
       R"(["line", "9"], {"kind": "line", "value": "10", "value": "10"}]})",
       "duplicate field `value` at `evidence_coords[10]`"},
      {"unknown members repeated in many coordinates",
       R"({"agent": "a", "explanation": "e", "severity": "info", "evidence_coords": [)"
       R"({"kind": "line", "value": "1", "x": 1, "x": 2}, {"kind": "line", "value": "2", "x": 1, "x": 2}]})",
       std::nullopt},
      {"coordinate not an object",
       R"({"agent": "a", "explanation": "e", "severity": "info", "evidence_coords": ["page"]})",
       "invalid type for `evidence_coords[0]`: expected an object, found a string \"page\""},
  });
}

TEST(DecodeArgs, CitationAndServiceRecords) {
  // `id_type` is required and matched exactly, so "DOI" is an unknown variant and not another
  // spelling of `doi`.
  run_table<CiteAddArgs>({
      {"doi", R"({"id": "10.1/x", "id_type": "doi"})", std::nullopt},
      {"id type missing", R"({"id": "10.1/x"})", "missing field `id_type`"},
      {"id type upper case", R"({"id": "x", "id_type": "DOI"})",
       "unknown variant `DOI` for `id_type`, expected one of `doi`, `arxiv`, `isbn`"},
  });
  // Without required fields the empty object decodes, but a `direction` that is given must still
  // be text.
  run_table<CiteSyncZoteroArgs>({
      {"nothing", "{}", std::nullopt},
      {"unknown member", R"({"unexpected": 1})", std::nullopt},
      {"direction push", R"({"direction": "push"})", std::nullopt},
      {"direction not text", R"({"direction": 1})",
       "invalid type for `direction`: expected a string, found an integer 1"},
  });
  // `context` accepts any JSON value. Each sample is pasted in as raw JSON, which is why the
  // string sample brings its own quotes.
  for (const char* context : {R"([1, 2])", "7", R"({"a": {"b": null}})", R"("text")"}) {
    SCOPED_TRACE(context);
    auto r = decode<ReportFeedbackArgs>(std::string(R"({"kind": "bug", "title": "t", "body": "b", "context": )") +
                                        context + "}");
    ASSERT_TRUE(r.has_value());
    // The value must come through unchanged, including the null nested inside the object sample.
    EXPECT_EQ(*r->context, nlohmann::json::parse(context));
  }
  // A null at the top of `context` means no context at all, unlike the nested null above, which is
  // kept as data.
  auto none = decode<ReportFeedbackArgs>(R"({"kind": "bug", "title": "t", "body": "b", "context": null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->context.has_value());
}

TEST(DecodeArgs, RagQueryHybridDefaultsToFalse) {
  // `k` is optional, so null leaves it absent. `hybrid` is a boolean with a default: leaving it
  // out gives false, while null is refused in the table below.
  auto r = decode<RagQueryArgs>(R"({"text": "q", "k": null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->hybrid);
  EXPECT_FALSE(r->k.has_value());
  run_table<RagQueryArgs>({
      {"hybrid true", R"({"text": "q", "hybrid": true})", std::nullopt},
      {"hybrid null", R"({"text": "q", "hybrid": null})",
       "invalid type for `hybrid`: expected a boolean, found null"},
      {"hybrid as number", R"({"text": "q", "hybrid": 1})",
       "invalid type for `hybrid`: expected a boolean, found an integer 1"},
  });
  // Absent arguments are decoded like an empty object, so the complaint is about the required
  // field and not about the missing object.
  run_table<RustStatsArgs>({
      {"absent arguments", "", "missing field `workspace_root`"},
      {"root given", R"({"workspace_root": "/w"})", std::nullopt},
  });
}

}  // namespace
}  // namespace velmora::daemon::mcp
