/*
 * Pins down the functions that turn text into units: ids, content hashes, excerpts, trimming, word
 * splitting, full-text terms and corpus names. They are called directly on values in memory,
 * without an index or files. Stored units carry their results, so a changed expectation here means
 * that units already written no longer match those computed afresh. Most tests walk a table whose
 * row name goes into the failure trace.
 */
#include "velmora_rag/unit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/repeat_text.hpp"
#include "velmora_rag/internal/text.hpp"
#include "velmora_rag/internal/words.hpp"
#include "velmora_rag/library_drafts.hpp"

using velmora::test_support::repeat;

namespace velmora::rag {
namespace {

TEST(UnitId, GoldenLibraryEntry) {
  auto d = new_unit_draft(Corpus::Library, std::nullopt, "entry", "smith2020", 0, "Some title A and B");
  // The id is fixed once in decimal and once in hex. Its top bit is set, so the signed form for
  // storage is negative, and loading must give back the same 64 bits.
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
  // The draft is built anew instead of having its text assigned, because new_unit_draft is what
  // computes the content hash. The id stays while the hash changes, so edited text replaces its
  // unit instead of adding another.
  other_text = new_unit_draft(base.corpus, base.project, base.kind, base.native_id, base.ord, "second");
  EXPECT_EQ(unit_id(other_text), id);
  EXPECT_NE(other_text.content_sha, base.content_sha);

  auto other_project = base;
  // The project is no part of the id, so the same node under another project, or under none, has
  // the same id.
  other_project.project = std::nullopt;
  EXPECT_EQ(unit_id(other_project), id);

  struct Row {
    const char* name;
    UnitDraft draft;
  };
  // Copies the base and edits one thing, so a differing id can be put down to that edit alone.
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
         // The leading 01J moves from the native id to the end of the kind, behind a bar, which
         // must not pass for the boundary between the two fields.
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
  // The 64 hex digits are the 32-byte BLAKE3 digest of the three bytes alone; corpus, kind and key
  // do not enter it.
  EXPECT_EQ(d.content_sha, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(d.text, "abc");
}

TEST(UnitExcerpt, CountsScalarsNotBytes) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t expected_bytes;
  };
  // The limit is 280 scalars, whatever their width: 280 * 3 = 840 bytes, and 281 four-byte scalars
  // are cut to 280 * 4 = 1120. In the last row 279 letters and one two-byte letter fill the limit
  // at 281 bytes, and the two letters after them are dropped.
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
    // An excerpt is a plain prefix of its text, with no mark to show that something was cut.
    EXPECT_EQ(e, row.text.substr(0, row.expected_bytes));
    EXPECT_TRUE(common::is_valid_utf8(e));
  }
}

// Stored units keep the excerpts, trimmed texts, chunk words and full-text
// terms they were written with: these must come out the same from the same
// text whatever decodes it, or a stored root's units stop matching the ones
// computed afresh. An excerpt counts each byte of an ill-formed stretch as
// one scalar (so "\xE2\x82" is two), as every stored excerpt was cut; word
// and white-space rules see such bytes as neither. Expected values were
// taken from the reading the stored units were made with.
TEST(StoredTextReading, ExcerptsTrimsWordsAndTermsOfTrickyTexts) {
  struct Row {
    const char* name;
    std::string text;
    // Sizes and offsets are in bytes, since ill-formed text has no agreed count of characters.
    std::size_t excerpt_bytes;
    std::size_t trim_begin, trim_bytes;
    std::vector<std::size_t> word_bytes;  // split on white space
    // Terms are case-folded and hold at most 240 bytes, cut between scalars. The word of 279
    // letters gives a term of 240, and the e with 300 two-byte marks keeps 119 of them, 1 + 119 *
    // 2 = 239 bytes, as one more would make 241. What is cut off starts no term of its own.
    std::vector<std::string> terms;
  };
  // Some literals are split after a hex escape because the next letter is itself a hex digit and
  // would be read into the escape. As an example of the counts, 150 truncated pairs and "tail" are
  // 304 bytes; each ill-formed byte counts as one scalar, so the excerpt stops at 280 bytes. The e
  // with 300 marks keeps 279 of them, 1 + 279 * 2 = 559 bytes.
  const Row rows[] = {
      {"truncated three-byte sequence before a letter", "ab\xE2\x82z cd", 8, 0, 8, {5, 2}, {"ab", "z", "cd"}},
      {"truncated at the end", "word \xF0\x9F\x98", 8, 0, 8, {4, 3}, {"word"}},
      {"overlong two-byte slash", "a\xC0\xAF" "b", 4, 0, 4, {4}, {"a", "b"}},
      {"overlong three-byte", "x\xE0\x80\xAFy", 5, 0, 5, {5}, {"x", "y"}},
      {"overlong four-byte", "x\xF0\x80\x80\xAFy", 6, 0, 6, {6}, {"x", "y"}},
      {"surrogate halves", "lo\xED\xA0\x80hi \xED\xBF\xBF", 11, 0, 11, {7, 3}, {"lo", "hi"}},
      {"above U+10FFFF", "q\xF4\x90\x80\x80r", 6, 0, 6, {6}, {"q", "r"}},
      {"bytes that start nothing", "\xFF\xFEok\xF8\x88\x80\x80\x80", 9, 0, 9, {9}, {"ok"}},
      {"stray continuation bytes", "\x80\x80m\xBF", 4, 0, 4, {4}, {"m"}},
      {"combining marks", "cafe\xCC\x81 Na\xC3\xAFve \xE1\xB8\x8A\xCC\xA3", 19, 0, 19, {6, 6, 5},
       {"cafe\xCC\x81", "na\xC3\xAFve", "\xE1\xB8\x8B\xCC\xA3"}},
      {"white space of many kinds",
       "\t\n\v\f\r \xC2\x85\xC2\xA0" "a\xE1\x9A\x80" "b\xE2\x80\x80" "c\xE2\x80\x8A" "d\xE2\x80\xA8" "e\xE2\x80\xA9"
       "f\xE2\x80\xAF" "g\xE2\x81\x9F" "h\xE3\x80\x80",
       42, 10, 29, {1, 1, 1, 1, 1, 1, 1, 1}, {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"look-alikes that are not white space", "\xE2\x80\x8B" "a\xE1\xA0\x8E" "b\xEF\xBB\xBF" "c\x1C" "d\xE2\x80\x8B", 17,
       0, 17, {17}, {"a", "b", "c", "d"}},
      {"ill-formed bytes at both ends", "\xE2\x82 \xC3\xA9t\xC3\xA9 \xE2\x82", 11, 0, 11, {2, 5, 2},
       {"\xC3\xA9t\xC3\xA9"}},
      {"white space next to ill-formed bytes", " \xC2 \xE2\x80\xA8\xE2\x80", 8, 1, 7, {1, 2}, {}},
      {"case folding", "\xC3\x84PFEL Stra\xC3\x9F" "e \xCE\xA3\xCE\xBF\xCF\x82 \xEF\xAC\x81", 25, 0, 25, {6, 7, 6, 3},
       {"\xC3\xA4pfel", "stra\xC3\x9F" "e", "\xCF\x83\xCE\xBF\xCF\x83", "\xEF\xAC\x81"}},
      {"a long run of truncated sequences", repeat("\xE2\x82", 150) + "tail", 280, 0, 304, {304}, {"tail"}},
      {"a long run of truncated four-byte sequences", repeat("\xF0\x9F\x98", 100) + " end", 280, 0, 304, {300, 3},
       {"end"}},
      {"a long run of overlong pairs", repeat("\xC0\xAF", 141) + "x", 280, 0, 283, {283}, {"x"}},
      {"a long run of surrogates", repeat("\xED\xA0\x80", 95), 280, 0, 285, {285}, {}},
      {"valid text, then a cut inside a stretch", repeat("a", 279) + "\xF0\x9F\x98" "b", 280, 0, 283, {283},
       {repeat("a", 240), "b"}},
      {"a long word of combining marks", "e" + repeat("\xCC\x81", 300), 559, 0, 601, {601},
       {"e" + repeat("\xCC\x81", 119)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string& t = row.text;
    EXPECT_EQ(unit_excerpt(t), t.substr(0, row.excerpt_bytes));
    EXPECT_EQ(internal::trim_unicode_white_space(t), std::string_view(t).substr(row.trim_begin, row.trim_bytes));
    std::vector<std::size_t> word_bytes;
    for (std::string_view w : internal::split_unicode_white_space(t)) word_bytes.push_back(w.size());
    EXPECT_EQ(word_bytes, row.word_bytes);
    EXPECT_EQ(internal::lexical_terms(t), row.terms);
    // Chunks are the same words, joined by one space.
    std::string joined;
    // White space of any kind and length between two words becomes a single space, and that at the
    // ends goes.
    for (std::string_view w : internal::split_unicode_white_space(t)) joined += (joined.empty() ? "" : " ") + std::string(w);
    const std::vector<std::string> lines{t};
    // No row has more than eight words, so the whole text is expected back as one chunk.
    const auto chunks = chunk_words(lines);
    EXPECT_EQ(chunks, joined.empty() ? std::vector<std::string>{} : std::vector<std::string>{joined});
  }
}

TEST(ParseCorpus, ExactNamesOnly) {
  // Goes through the list of corpora itself, so a corpus added there is checked for a name that
  // parses back to it.
  for (Corpus c : kCorpora) {
    SCOPED_TRACE(std::string(corpus_name(c)));
    EXPECT_EQ(parse_corpus(corpus_name(c)), c);
  }
  // Neither case nor blanks are forgiven, and the error repeats the input as given, including the
  // blank after "lean".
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
  // White space here means the Unicode White_Space property, which the zero-width space lacks in
  // spite of its name. A malformed byte is not white space either, so trimming stops at it.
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
  // The two blanks make no empty word between them, and the no-break space at the end adds none
  // after the last.
  auto words = internal::split_unicode_white_space("a\xE2\x80\x83" "bb  c\xC2\xA0");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "bb");
  EXPECT_EQ(words[2], "c");
}

}  // namespace
}  // namespace velmora::rag
