/*
 * Builds one node per table row, drafts its unit and compares the result, so the rules for which
 * nodes are indexed, and with what text, are pinned without a store or an embedder.
 */
#include "velmora_rag/workspace_drafts.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace ragtest {
namespace {

namespace hc = velmora::hypergraph_core;
using nlohmann::json;
using rag::Corpus;

const hc::WorkspaceId kWs = *hc::WorkspaceId::parse("01J00000000000000000000WSA");

TEST(WorkspaceUnitDrafts, TextByKind) {
  struct Row {
    const char* name;
    const char* kind;
    json attrs;
    // nullopt means no draft at all, not a draft with empty text.
    std::optional<std::string> text;
  };
  // Blank text, Unicode spaces included, gives no unit, yet kept text is not trimmed: " x" stays "
  // x". Code kinds join signature, one space and path, so "trait T" without a path ends as "trait
  // T ", while an empty or numeric signature leaves the bare path with no leading space.
  const Row rows[] = {
      {"claim", "velmora.claim.assertion", {{"text", "water boils"}}, "water boils"},
      {"pdf span", "velmora.evidence.pdf_span", {{"text", "a span"}}, "a span"},
      {"doc block", "velmora.code.doc_block", {{"text", "docs"}}, "docs"},
      {"leading blank kept", "velmora.claim.assertion", {{"text", " x"}}, " x"},
      {"three blanks", "velmora.claim.assertion", {{"text", "   "}}, std::nullopt},
      {"unicode blanks", "velmora.claim.assertion", {{"text", "\u2003\u3000"}}, std::nullopt},
      {"number text", "velmora.claim.assertion", {{"text", 7}}, std::nullopt},
      {"no text", "velmora.claim.assertion", json::object(), std::nullopt},
      {"attrs not an object", "velmora.claim.assertion", json::array({"text"}), std::nullopt},
      {"finding", "velmora.finding", {{"text", "found"}}, std::nullopt},
      {"code with signature",
       "velmora.code.fn",
       {{"canonical_path", "a::f"}, {"signature_summary", "fn f()"}},
       "fn f() a::f"},
      {"code path only", "velmora.code.struct", {{"canonical_path", "a::S"}}, "a::S"},
      {"code numeric signature", "velmora.code.enum", {{"canonical_path", "a::E"}, {"signature_summary", 3}}, "a::E"},
      {"code empty signature", "velmora.code.static", {{"canonical_path", "a::X"}, {"signature_summary", ""}}, "a::X"},
      {"code signature only", "velmora.code.trait", {{"signature_summary", "trait T"}}, "trait T "},
      {"code neither", "velmora.code.module", {{"text", "ignored"}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto node = workspace_node(kWs, row.kind, row.attrs);
    auto d = rag::workspace_unit_drafts(kWs, node);
    // Stops the test on a mismatch, so past the next line row.text is known to hold a value.
    ASSERT_EQ(d.has_value(), row.text.has_value());
    if (!d) continue;
    EXPECT_EQ(d->text, *row.text);
    EXPECT_EQ(d->corpus, Corpus::Workspace);
    EXPECT_EQ(d->project, kWs.to_string());
    EXPECT_EQ(d->kind, row.kind);
    EXPECT_EQ(d->native_id, node.id.to_string());
    // The node's single draft takes ordinal 0.
    EXPECT_EQ(d->ord, 0u);
  }
}

}  // namespace
}  // namespace ragtest
