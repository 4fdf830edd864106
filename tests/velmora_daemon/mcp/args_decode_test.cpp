// Decoding of the argument records: one table per record family, each row an
// arguments text and the expected outcome.
#include <gtest/gtest.h>

#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/json_text.hpp"

namespace velmora::daemon::mcp {
namespace {

template <class T>
std::expected<T, std::string> decode(std::string_view text) {
  ToolArguments a;
  if (!text.empty()) {
    auto parsed = parse_json_text(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    if (!parsed) return std::unexpected(std::string("bad test input"));
    a.value = parsed->value;
    a.duplicates = parsed->duplicates;
  }
  return decode_args<T>(a);
}

struct Row {
  const char* name;
  const char* args;
  const char* error;  // nullptr: decodes; else the exact decoder text
};

template <class T>
void run_table(std::initializer_list<Row> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = decode<T>(row.args);
    if (row.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), row.error);
    }
  }
}

TEST(DecodeArgs, EmptyArgsTakesAnyObject) {
  run_table<EmptyArgs>({
      {"absent arguments", "", nullptr},
      {"empty object", "{}", nullptr},
      {"unknown member", R"({"unexpected": 1})", nullptr},
      {"null arguments", "null", nullptr},
      {"not an object", "[1]", "invalid type: expected an object of arguments, found an array"},
      {"a number", "5", "invalid type: expected an object of arguments, found an integer 5"},
  });
}

TEST(DecodeArgs, Counts) {
  run_table<LibraryListArgs>({
      {"absent", "{}", nullptr},
      {"null is absent", R"({"limit": null})", nullptr},
      {"zero", R"({"limit": 0})", nullptr},
      {"largest 64-bit", R"({"limit": 18446744073709551615})", nullptr},
      {"fraction-looking integer", R"({"limit": 5.0})",
       "invalid type for `limit`: expected a non-negative integer, found a floating-point number 5.0"},
      {"negative", R"({"limit": -1})",
       "invalid value for `limit`: expected a non-negative integer, found an integer -1"},
      {"beyond 64 bits", R"({"limit": 18446744073709551616})",
       "invalid type for `limit`: expected a non-negative integer, found a floating-point number 1.8446744073709552e+19"},
      {"string", R"({"limit": "5"})", "invalid type for `limit`: expected a non-negative integer, found a string \"5\""},
      {"duplicate", R"({"limit": 1, "limit": 2})", "duplicate field `limit`"},
      {"duplicate unknown key is skipped", R"({"x": 1, "x": 2})", nullptr},
  });
  auto r = decode<LibraryOcrBlocksArgs>(R"({"key": "k", "page": 0, "kind": "figure"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->page, 0u);
  EXPECT_EQ(r->kind, OcrBlockKind::Figure);
  run_table<LibraryOcrBlocksArgs>({
      {"missing key", R"({"page": 1})", "missing field `key`"},
      {"null key", R"({"key": null})", "invalid type for `key`: expected a string, found null"},
      {"negative page", R"({"key": "k", "page": -1})",
       "invalid value for `page`: expected a non-negative integer, found an integer -1"},
      {"fractional page", R"({"key": "k", "page": 1.5})",
       "invalid type for `page`: expected a non-negative integer, found a floating-point number 1.5"},
      {"unknown kind", R"({"key": "k", "kind": "table"})",
       "unknown variant `table` for `kind`, expected one of `text`, `figure`, `equation`"},
      {"null kind is absent", R"({"key": "k", "kind": null})", nullptr},
  });
}

TEST(DecodeArgs, RetrieveKeepsFloatsAndRefusesRepeats) {
  auto r = decode<RetrieveArgs>(R"({"query": "q", "top_k": 3, "lex_weight": 1, "dense_weight": 0.25, "nli_top_n": null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->top_k, 3u);
  EXPECT_EQ(r->lex_weight, 1.0f);
  EXPECT_EQ(r->dense_weight, 0.25f);
  EXPECT_FALSE(r->nli_top_n.has_value());
  run_table<RetrieveArgs>({
      {"missing query", "{}", "missing field `query`"},
      {"weight as text", R"({"query": "q", "lex_weight": "high"})",
       "invalid type for `lex_weight`: expected a number, found a string \"high\""},
      {"repeated top_k", R"({"query": "q", "top_k": 1, "top_k": 1})", "duplicate field `top_k`"},
      {"repeated query", R"({"query": "a", "query": "b"})", "duplicate field `query`"},
  });
}

TEST(DecodeArgs, ListsWithDefaults) {
  auto a = decode<AuthorClaimArgs>(R"({"text": "t", "verified": true, "kind": null})");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->evidence.empty());
  EXPECT_EQ(a->verified, true);
  EXPECT_FALSE(a->kind.has_value());
  auto c = decode<CommitClaimArgs>(R"({"claim_id": "x", "evidence": [{"kind": "node_id", "id": "A"}, 3]})");
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->evidence.size(), 2u);
  EXPECT_EQ(c->evidence[1], 3);
  run_table<CommitClaimArgs>({
      {"evidence left out", R"({"claim_id": "x"})", nullptr},
      {"evidence null", R"({"claim_id": "x", "evidence": null})",
       "invalid type for `evidence`: expected an array, found null"},
      {"evidence not a list", R"({"claim_id": "x", "evidence": {}})",
       "invalid type for `evidence`: expected an array, found an object"},
      {"repeats inside an opaque item pass through", R"({"claim_id": "x", "evidence": [{"a": 1, "a": 2}]})", nullptr},
  });
  run_table<ScoreFaithfulnessArgs>({
      {"both given", R"({"claim_id": "c", "span_ids": ["a", "b"]})", nullptr},
      {"span_ids required", R"({"claim_id": "c"})", "missing field `span_ids`"},
      {"span id not text", R"({"claim_id": "c", "span_ids": ["a", 2]})",
       "invalid type for `span_ids[1]`: expected a string, found an integer 2"},
  });
  run_table<RegisterNoFindingsArgs>({
      {"scope ids left out", R"({"agent": "a", "scope_summary": "s"})", nullptr},
      {"scope ids null", R"({"agent": "a", "scope_summary": "s", "scope_node_ids": null})",
       "invalid type for `scope_node_ids`: expected an array, found null"},
  });
}

TEST(DecodeArgs, FindingWithCoordinates) {
  auto r = decode<RegisterFindingArgs>(
      R"({"agent": "a", "explanation": "e", "severity": "warning",
          "evidence_coords": [{"kind": "page", "value": "3"}, ["section_id", "2.1"]], "extra": true})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->severity, FindingSeverityArg::Warning);
  ASSERT_EQ(r->evidence_coords.size(), 2u);
  EXPECT_EQ(r->evidence_coords[1].kind, EvidenceCoordKindArg::SectionId);
  EXPECT_EQ(r->evidence_coords[1].value, "2.1");
  EXPECT_TRUE(r->span_ids.empty());
  run_table<RegisterFindingArgs>({
      {"no coordinates is for the engine to refuse",
       R"({"agent": "a", "explanation": "e", "severity": "info", "evidence_coords": []})", nullptr},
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
       nullptr},
      {"coordinate not an object",
       R"({"agent": "a", "explanation": "e", "severity": "info", "evidence_coords": ["page"]})",
       "invalid type for `evidence_coords[0]`: expected an object, found a string \"page\""},
  });
}

TEST(DecodeArgs, CitationAndServiceRecords) {
  run_table<CiteAddArgs>({
      {"doi", R"({"id": "10.1/x", "id_type": "doi"})", nullptr},
      {"id type missing", R"({"id": "10.1/x"})", "missing field `id_type`"},
      {"id type upper case", R"({"id": "x", "id_type": "DOI"})",
       "unknown variant `DOI` for `id_type`, expected one of `doi`, `arxiv`, `isbn`"},
  });
  run_table<CiteSyncZoteroArgs>({
      {"nothing", "{}", nullptr},
      {"unknown member", R"({"unexpected": 1})", nullptr},
      {"direction push", R"({"direction": "push"})", nullptr},
      {"direction not text", R"({"direction": 1})",
       "invalid type for `direction`: expected a string, found an integer 1"},
  });
  for (const char* context : {R"([1, 2])", "7", R"({"a": {"b": null}})", R"("text")"}) {
    SCOPED_TRACE(context);
    auto r = decode<ReportFeedbackArgs>(std::string(R"({"kind": "bug", "title": "t", "body": "b", "context": )") +
                                        context + "}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r->context, nlohmann::json::parse(context));
  }
  auto none = decode<ReportFeedbackArgs>(R"({"kind": "bug", "title": "t", "body": "b", "context": null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->context.has_value());
}

TEST(DecodeArgs, RagQueryHybridDefaultsToFalse) {
  auto r = decode<RagQueryArgs>(R"({"text": "q", "k": null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->hybrid);
  EXPECT_FALSE(r->k.has_value());
  run_table<RagQueryArgs>({
      {"hybrid true", R"({"text": "q", "hybrid": true})", nullptr},
      {"hybrid null", R"({"text": "q", "hybrid": null})",
       "invalid type for `hybrid`: expected a boolean, found null"},
      {"hybrid as number", R"({"text": "q", "hybrid": 1})",
       "invalid type for `hybrid`: expected a boolean, found an integer 1"},
  });
  run_table<RustStatsArgs>({
      {"absent arguments", "", "missing field `workspace_root`"},
      {"root given", R"({"workspace_root": "/w"})", nullptr},
  });
}

}  // namespace
}  // namespace velmora::daemon::mcp
