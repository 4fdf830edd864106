/*
 * Exercises how citekeys are built, checked for duplicates and stored with entries, against a
 * library directory on disk. Metadata is reduced to a surname, title and year, generate_citekey
 * turns these into either a new key or the key of an existing entry, and add_entry writes the
 * entry under that key. The fixture opens a library in its own temporary directory for each test,
 * but within one test every entry written changes what later calls return. Outcomes are folded
 * into strings, with "error: " or "existing: " in front where no new key was given, so one
 * comparison covers all three.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "velmora_cite/add_entry.hpp"
#include "velmora_cite/citekey.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/kept_state.hpp"

namespace velmora::cite {
namespace {

using testing::TempDir;

// Moves on ten seconds per reading: 1,700,000,000, then 1,700,000,010, and so on. Two timestamps
// are therefore equal only if they came from the same reading, which the audit test relies on.
class FixedClock final : public common::Clock {
 public:
  // Mutable because now() is const but must count its readings.
  mutable int calls = 0;
  [[nodiscard]] common::SysNanos now() const override {
    return common::SysNanos(std::chrono::seconds(1'700'000'000 + 10 * calls++));
  }
};

// Passes no DOI or ISBN, so only the key tokens and the keys already taken decide the result.
// Nothing is written, so a key returned here stays free.
std::string new_key(const std::filesystem::path& root, const CitekeyInput& in) {
  auto r = generate_citekey(root, in, std::nullopt, std::nullopt);
  if (!r) return "error: " + r.error().message();
  if (auto* n = std::get_if<CitekeyNew>(&*r)) return n->key;
  return "existing: " + std::get<CitekeyExisting>(*r).key;
}

// What an entry's metadata gives a new citekey, for entries added by an
// agent and imported from Zotero alike.
TEST(CitekeyInputTest, FromMetadata) {
  // The surname is what precedes the comma in the first author, or the whole name without one.
  // Trimming covers the no-break space U+00A0 too, and ", Ann" gives an empty surname rather than
  // falling back to "Ann".
  struct Case {
    const char* name;
    std::vector<std::string> authors;
    std::optional<std::uint32_t> year;
    std::string surname;
    // Zero stands for a missing year, as the Knuth case shows.
    std::uint32_t want_year;
  } cases[] = {
      {"family before the comma", {"Lee, Ann", "Kim, Bo"}, 2019, "Lee", 2019},
      {"no comma, trimmed", {"\u00a0 Knuth  "}, std::nullopt, "Knuth", 0},
      {"empty family", {", Ann"}, 2001, "", 2001},
      {"no authors", {}, 1999, "", 1999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m;
    m.title = "A Title";
    m.authors = c.authors;
    m.year = c.year;
    const CitekeyInput in = citekey_input(m);
    EXPECT_EQ(in.surname, c.surname);
    EXPECT_EQ(in.title, "A Title");
    EXPECT_EQ(in.year, c.want_year);
  }
}

class CitekeyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(open_library(dir.path())); }
  // Every entry is recorded as a DOI from Crossref, even when the metadata holds no DOI. The
  // default status, Verified, makes add_entry record an audit as well.
  std::string add(Metadata m, AuditStatus status = AuditStatus::Verified) {
    auto r = add_entry(dir.path(), IdentifierKind::Doi, SourceOfTruth::Crossref, std::move(m), status, clock);
    if (!r) return "error: " + r.error().message();
    if (auto* n = std::get_if<AddedNew>(&*r)) return n->key;
    return "existing: " + std::get<AddedExisting>(*r).key;
  }
  TempDir dir;
  // Shared by all adds in a test, so its count carries over from one entry to the next.
  FixedClock clock;
};

TEST_F(CitekeyTest, WorkedExamplesAndTokenRules) {
  const struct {
    // Spaces and punctuation are dropped and accents folded, while "Ł" vanishes altogether. A
    // surname of several words is cut to 16 characters, so "Alexander Grothendieck" gives
    // "alexander" (9) plus "grothen" (7); a single word of 35 letters stays whole.
    std::string surname;
    // Zero leaves the year out of the key, and a short year is not padded: 987 stays "987".
    std::uint32_t year;
    // The first three words that are not stopwords give up to three letters each. Stopwords are
    // matched before punctuation is stripped: "The, Theory" keeps "The," and gives "the-the",
    // while a bare "The" is dropped. Words without Latin letters yield no token.
    std::string title;
    std::string key;
  } cases[] = {
      {"Knuth", 1984, "Literate Programming", "knuth-1984-lit-pro"},
      {"van der Waals", 1873, "On the Continuity of the Gaseous and Liquid States", "vanderwaals-1873-con-gas-liq"},
      {"Gödel", 1931, "Über formal unentscheidbare Sätze der Principia Mathematica", "godel-1931-ube-for-une"},
      {"Alexander Grothendieck", 0, "Sur quelques points d'algèbre homologique", "alexandergrothen-sur-que-poi"},
      {"Łukasiewicz", 1920, "O logice trójwartościowej", "ukasiewicz-1920-o-log-tro"},
      {"", 0, "A Study of the", "stu"},
      {"", 0, "The — Theory of Everything", "the-eve"},
      {"", 0, "The, Theory", "the-the"},
      {"O'Brien", 987, "", "obrien-987"},
      {"Smith-Jones", 0, "", "smithjones"},
      {"Abcdefghijklmnopqrstuvwxyzabcdefghi", 0, "", "abcdefghijklmnopqrstuvwxyzabcdefghi"},
      {"Abcdefghijklmnopq rstuvwxyzabcdefghi", 0, "", "abcdefghijklmnop"},
      {"  ", 2000, "of the and", "2000"},
      {"", 0, "ΟΔΟΣ Road", "roa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(new_key(dir.path(), {c.surname, c.title, c.year}), c.key);
  }
  // "the of" consists of stopwords alone, so with no surname or year there is nothing to build a
  // key from.
  EXPECT_EQ(new_key(dir.path(), {"", "the of", 0}),
            "error: invalid citekey: metadata produced no surname / year / title tokens; refusing to write a keyless "
            "entry. Supply at least one of first-author surname, year, or a non-stopword title word.");
}

TEST_F(CitekeyTest, DuplicateScanByDoiAndIsbn) {
  Metadata a;
  a.authors = {"Knuth, Donald E."};
  a.year = 1984;
  a.title = "Literate Programming";
  a.doi = "10.1093/COMJNL/27.2.97";
  ASSERT_EQ(add(a), "knuth-1984-lit-pro");
  Metadata b = a;
  // Without the DOI nothing links this record to the first one, so it counts as a different work.
  // Its base key is already taken, hence the suffix "-a".
  b.doi = std::nullopt;
  b.isbn = "978-0-306-40615-7";
  ASSERT_EQ(add(b), "knuth-1984-lit-pro-a");

  // DOIs match regardless of letter case but otherwise exactly, so a trailing space or a "doi:"
  // prefix prevents a match. ISBN hyphens are ignored, but a ten-digit ISBN does not match the
  // thirteen-digit form.
  const struct {
    std::optional<std::string> doi;
    std::optional<std::string> isbn;
    std::string expect;
  } cases[] = {
      {"10.1093/comjnl/27.2.97", std::nullopt, "existing: knuth-1984-lit-pro"},
      {"10.1093/comjnl/27.2.97 ", std::nullopt, "knuth-1984-lit-pro-b"},
      {"doi:10.1093/comjnl/27.2.97", std::nullopt, "knuth-1984-lit-pro-b"},
      {std::nullopt, "9780306406157", "existing: knuth-1984-lit-pro-a"},
      {std::nullopt, "0-306-40615-2", "knuth-1984-lit-pro-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    // Asking for a key does not reserve it, which is why "-b" can be the answer three times and is
    // still free for the add at the end.
    auto r = generate_citekey(dir.path(), {"Knuth", "Literate Programming", 1984}, c.doi, c.isbn);
    ASSERT_TRUE(r) << r.error().message();
    std::string got = std::holds_alternative<CitekeyNew>(*r) ? std::get<CitekeyNew>(*r).key
                                                             : "existing: " + std::get<CitekeyExisting>(*r).key;
    EXPECT_EQ(got, c.expect);
  }
  // Same record without DOI or ISBN is never a duplicate.
  Metadata c = a;
  c.doi = std::nullopt;
  EXPECT_EQ(add(c), "knuth-1984-lit-pro-b");
}

TEST_F(CitekeyTest, TwoMatchesGiveTheFirstKeyBytewise) {
  // Written in reverse key order, so the answer "alpha" cannot come from the order of writing.
  for (std::string key : {"zeta", "alpha"}) {
    Entry e;
    e.key = key;
    e.metadata.doi = "10.1/x";
    ASSERT_TRUE(write_entry(dir.path(), e));
  }
  auto r = generate_citekey(dir.path(), {"X", "", 0}, std::string("10.1/X"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<CitekeyExisting>(*r).key, "alpha");
}

// A scan read once and told of the entries written since answers as a scan
// of every file read now: the first entry in key order matching by DOI or
// ISBN, named by the key recorded inside it.
TEST_F(CitekeyTest, AScanWithEntriesAddedAnswersAsAFreshOne) {
  auto put = [&](const std::string& file, const std::string& key, std::optional<std::string> doi,
                 std::optional<std::string> isbn) {
    Entry e;
    e.key = key;
    e.metadata.doi = std::move(doi);
    e.metadata.isbn = std::move(isbn);
    EXPECT_TRUE(write_entry(dir.path(), e));
    // Renaming the file makes its name and the key recorded inside it disagree, which shows which
    // of the two an answer reports.
    if (file != key) std::filesystem::rename(entry_path(dir.path(), key), entry_path(dir.path(), file));
    return e.metadata;
  };
  put("b-entry", "b-entry", "10.5/q", std::nullopt);
  put("a-entry", "a-entry", std::nullopt, "12345");
  put("zz-file", "renamed-key", "10.6/r", std::nullopt);
  auto scan = CitekeyScan::of(dir.path());
  struct Ask {
    std::optional<std::string> doi, isbn;
  };
  // The first question matches b-entry by DOI and a-entry by ISBN, so key order has to settle it.
  // The last one matches nothing until zzz-last is added.
  const Ask asks[] = {{"10.5/q", "12345"}, {"10.6/R", std::nullopt}, {"10.5/Q", std::nullopt},
                      {std::nullopt, "1-2-3-4-5"}, {"10.7/none", "54321"}};
  auto answers = [&](const CitekeyScan& s) {
    std::vector<std::string> out;
    for (const auto& a : asks) {
      auto r = s.choose({"X", "", 0}, a.doi, a.isbn);
      out.push_back(!r ? "error" : std::holds_alternative<CitekeyNew>(*r) ? "new " + std::get<CitekeyNew>(*r).key
                                                                           : std::get<CitekeyExisting>(*r).key);
    }
    return out;
  };
  EXPECT_EQ(answers(scan), (std::vector<std::string>{"a-entry", "renamed-key", "b-entry", "a-entry", "new x"}));
  // Entries written after the scan, before and after the others in key order.
  scan.added("0-first", put("0-first", "0-first", "10.5/Q", std::nullopt));
  scan.added("zzz-last", put("zzz-last", "zzz-last", "10.6/r", "54321"));
  // Has neither identifier, so it must not turn up as a match for any question.
  scan.added("x", put("x", "x", std::nullopt, std::nullopt));
  // 0-first shares its DOI with b-entry and sorts before a-entry too, so it takes over the first
  // and third answers. zz-file still sorts before zzz-last, so "10.6/R" keeps its answer.
  EXPECT_EQ(answers(scan), (std::vector<std::string>{"0-first", "renamed-key", "0-first", "a-entry", "zzz-last"}));
  EXPECT_EQ(answers(scan), answers(CitekeyScan::of(dir.path())));
  // The comparison is repeated after dropping kept state, so that the agreement does not depend on
  // it.
  common::drop_all_kept_state();
  EXPECT_EQ(answers(scan), answers(CitekeyScan::of(dir.path())));
}

TEST_F(CitekeyTest, CollisionsAndUnreadableEntries) {
  testing::write_file(entry_path(dir.path(), "k-2000"), "");
  std::filesystem::create_directories(entry_path(dir.path(), "k-2000-a"));  // a directory takes the key too
  // An unreadable entry makes the request fail with that entry's own read error; it is neither
  // skipped nor passed over for the next suffix.
  EXPECT_EQ(new_key(dir.path(), {"K", "", 2000}), "error: " + read_entry(dir.path(), "k-2000").error().message());
  std::filesystem::remove(entry_path(dir.path(), "k-2000"));
  std::filesystem::remove(entry_path(dir.path(), "k-2000-a"));

  Metadata m;
  m.authors = {"K"};
  m.year = 2000;
  // Starts one before 'a' so that the first of the 27 rounds stands for the bare key: k-2000, then
  // k-2000-a up to k-2000-z.
  for (char letter = 'a' - 1; letter <= 'z'; ++letter) {
    std::string expect = letter < 'a' ? "k-2000" : std::string("k-2000-") + letter;
    ASSERT_EQ(add(m, AuditStatus::PendingDoi), expect);
  }
  // The bare key and all 26 letters are now taken, so the 28th add has no suffix left.
  EXPECT_EQ(add(m), "error: invalid citekey: more than 26 collisions for base key k-2000");
}

TEST_F(CitekeyTest, AddEntryWritesAuditOnlyWhenVerified) {
  Metadata m;
  m.authors = {"  Knuth , D."};
  m.title = "Literate Programming";
  set_identifier(m, IdentifierKind::Doi, "10.1/abc");
  ASSERT_EQ(add(m), "knuth-lit-pro");
  auto e = read_entry(dir.path(), "knuth-lit-pro");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->metadata.doi, "10.1/abc");
  EXPECT_EQ(e->audit_status, AuditStatus::Verified);
  EXPECT_EQ(e->provenance.source_of_truth, SourceOfTruth::Crossref);
  // The clock never repeats a value, so equality here proves that both fields came from a single
  // reading. The audit time below shares it as well.
  EXPECT_EQ(e->provenance.discovered_at, e->created_at);
  EXPECT_EQ(e->citekey_algorithm_version, 2u);
  ASSERT_EQ(e->audits.size(), 1u);
  EXPECT_EQ(e->audits[0].at, e->created_at);
  // The author is present in the metadata but is not listed among the matched fields.
  EXPECT_EQ(e->audits[0].fields_matched, (std::vector<std::string>{"doi", "title"}));
  // A verified entry gets its update time from a later reading, whereas the pending entry below
  // keeps both times equal.
  EXPECT_GT(e->updated_at, e->created_at);

  Metadata other;
  other.title = "Other";
  ASSERT_EQ(add(other, AuditStatus::PendingDoi), "oth");
  auto o = read_entry(dir.path(), "oth");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->audits.empty());
  EXPECT_EQ(o->updated_at, o->created_at);
}

}  // namespace
}  // namespace velmora::cite
