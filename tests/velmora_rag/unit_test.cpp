#include <gtest/gtest.h>

#include <string>

#include "velmora_rag/internal/text.hpp"
#include "velmora_rag/unit.hpp"
#include "support/repeat_text.hpp"

using velmora::test_support::repeat;

namespace velmora::rag {
namespace {

TEST(UnitId, GoldenLibraryEntry) {
  auto d = new_unit_draft(Corpus::Library, std::nullopt, "entry", "smith2020", 0, "Some title A and B");
  EXPECT_EQ(unit_id(d), 16779718149417765714ull);
  EXPECT_EQ(unit_id(d), 0xe8dd88c10f388b52ull);
  EXPECT_EQ(stored_unit_id(unit_id(d)), -1667025924291785902ll);
  EXPECT_EQ(loaded_unit_id(-1667025924291785902ll), 16779718149417765714ull);
}

TEST(UnitId, DependsOnCorpusKindNativeIdAndOrdOnly) {
  const auto base = new_unit_draft(Corpus::Workspace, "01J0000000000000000000000A", "velmora.claim.assertion",
                                   "01J0000000000000000000000B", 0, "first");
  const auto id = unit_id(base);

  auto other_text = base;
  other_text = new_unit_draft(base.corpus, base.project, base.kind, base.native_id, base.ord, "second");
  EXPECT_EQ(unit_id(other_text), id);
  EXPECT_NE(other_text.content_sha, base.content_sha);

  auto other_project = base;
  other_project.project = std::nullopt;
  EXPECT_EQ(unit_id(other_project), id);

  struct Row {
    const char* name;
    UnitDraft draft;
  };
  auto with = [&](auto edit) {
    auto d = base;
    edit(d);
    return d;
  };
  const Row rows[] = {
      {"kind", with([](UnitDraft& d) { d.kind = "velmora.evidence.pdf_span"; })},
      {"ord", with([](UnitDraft& d) { d.ord = 1; })},
      {"native_id", with([](UnitDraft& d) { d.native_id = "01J0000000000000000000000C"; })},
      {"corpus", with([](UnitDraft& d) { d.corpus = Corpus::Library; })},
      // The separators keep field boundaries apart.
      {"shifted boundary", with([](UnitDraft& d) {
         d.kind = "velmora.claim.assertion|01J";
         d.native_id = "0000000000000000000000B";
       })},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(unit_id(row.draft), id);
  }
}

TEST(UnitDraft, ContentShaIsBlake3OfText) {
  auto d = new_unit_draft(Corpus::Library, std::nullopt, "entry", "k", 0, "abc");
  EXPECT_EQ(d.content_sha, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(d.text, "abc");
}

TEST(UnitExcerpt, CountsScalarsNotBytes) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t expected_bytes;
  };
  const Row rows[] = {
      {"empty", "", 0},
      {"short ascii kept whole", "hello", 5},
      {"exactly 280 ascii", repeat("a", 280), 280},
      {"300 ascii cut at 280", repeat("a", 300), 280},
      {"280 three-byte scalars", repeat("\xE2\x82\xAC", 280), 840},
      {"300 three-byte scalars", repeat("\xE2\x82\xAC", 300), 840},
      {"four-byte scalars", repeat("\xF0\x9F\x98\x80", 281), 1120},
      {"mixed at the cut", repeat("a", 279) + "\xC3\xA9" + "zz", 281},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = unit_excerpt(row.text);
    EXPECT_EQ(e.size(), row.expected_bytes);
    EXPECT_EQ(e, row.text.substr(0, row.expected_bytes));
    EXPECT_TRUE(internal::is_valid_utf8(e));
  }
}

TEST(ParseCorpus, ExactNamesOnly) {
  for (Corpus c : kCorpora) {
    SCOPED_TRACE(std::string(corpus_name(c)));
    EXPECT_EQ(parse_corpus(corpus_name(c)), c);
  }
  for (const char* bad : {"Library", "WORKSPACE", " code", "", "lean "}) {
    SCOPED_TRACE(bad);
    auto r = parse_corpus(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("unknown corpus ") + bad);
  }
}

TEST(UnicodeText, TrimAndSplitUseWhiteSpaceProperty) {
  struct Row {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Row rows[] = {
      {"ascii blanks", "  a b \t\n", "a b"},
      {"no-break space and ideographic space", "\xC2\xA0x\xE3\x80\x80", "x"},
      {"line separator and next line", "\xE2\x80\xA8y\xC2\x85", "y"},
      {"zero-width space is not white space", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},
      {"only white space", " \xE2\x80\x83 ", ""},
      {"malformed byte kept", " \xFF ", "\xFF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(internal::trim_unicode_white_space(row.text), row.trimmed);
  }
  auto words = internal::split_unicode_white_space("a\xE2\x80\x83" "bb  c\xC2\xA0");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "bb");
  EXPECT_EQ(words[2], "c");
}

}  // namespace
}  // namespace velmora::rag
