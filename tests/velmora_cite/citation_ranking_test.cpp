// Ranking citations for a claim with a stub embedder: ranking, freshness of
// the side files, re-embedding and its errors, and the writes it makes.
#include "velmora_cite/citation_ranking.hpp"
#include "velmora_common/file_identity.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>

#include "support/temp_dir.hpp"
#include "velmora_cite/embeddings.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/sha256.hpp"

namespace velmora::cite {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// What the stub embeds and what it was asked; shared by every embedder the
// loader hands out, as the real loader builds one per call.
struct StubState {
  // Changing the model between calls makes the stored embeddings stale, since each record names
  // the model that made it.
  std::string model = "stub-model";
  std::map<std::string, std::vector<float>> vectors;  // by exact text
  // At right angles to the claim's vector, so a text without a vector of its own scores 0.
  std::vector<float> fallback{0, 0, 1};
  std::map<std::string, std::string> failures;  // text -> error detail
  std::vector<std::string> empty_for;           // texts answered with no vector
  // Holds the claim and the entry texts in the order they were asked for, across calls, until a
  // test clears it.
  std::vector<std::string> calls;
  std::function<void(const std::string&)> on_embed;  // runs inside embed
};

class StubEmbedder final : public ml::Embedder {
 public:
  explicit StubEmbedder(std::shared_ptr<StubState> s) : s_(std::move(s)) {}
  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token) override {
    std::vector<ml::Embedding> out;
    for (const auto& t : texts) {
      // Noted before the outcome is decided, so failed and empty answers count as calls too.
      s_->calls.push_back(t);
      if (s_->on_embed) s_->on_embed(t);
      // A failure wins over an empty answer, and that over a vector. It fails the whole batch,
      // dropping vectors already made.
      if (auto f = s_->failures.find(t); f != s_->failures.end()) return std::unexpected(ml::MlError::protocol(f->second));
      // Stops the batch here; for a single text this means success with zero vectors, which
      // callers must treat as an error of its own.
      if (std::find(s_->empty_for.begin(), s_->empty_for.end(), t) != s_->empty_for.end()) return out;
      auto v = s_->vectors.find(t);
      out.push_back(v == s_->vectors.end() ? s_->fallback : v->second);
    }
    return out;
  }
  // Has to match the length of the vectors the tests register, all of which have three values.
  std::size_t dim() const override { return 3; }
  std::string model_id() const override { return s_->model; }

 private:
  std::shared_ptr<StubState> s_;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RankCitations : public ::testing::Test {
 protected:
  RankCitations() {
    // A constructor cannot use gtest's fatal assertions, hence EXPECT.
    EXPECT_TRUE(open_library(root_));
    // With the claim on the first axis, an entry's score is simply its first component. The score
    // is a plain dot product without normalising: {0.5, 1, 0} and {0.5, 0, 0} both give 0.5.
    stub_->vectors["the claim"] = {1, 0, 0};
  }

  // An entry whose text embeds to `vec` (its title, one author, no summary).
  void add_entry(const std::string& key, const std::string& title, std::vector<float> vec) {
    // The entry is stored without an embedding, at version 0, so the next ranking has to embed it.
    // Its vector is registered under the exact text the ranker will build; any difference there
    // would silently give the fallback and a score of 0.
    Entry e;
    e.key = key;
    e.metadata.title = title;
    e.metadata.authors = {"Doe, Jane"};
    ASSERT_TRUE(write_entry(root_, e));
    stub_->vectors[text_of(title)] = std::move(vec);
  }
  // Mirrors the text that is embedded and hashed: title, author and summary joined by spaces. With
  // no summary the trailing space remains and is part of the hash.
  static std::string text_of(const std::string& title, const std::string& body = "") {
    return title + " Doe, Jane " + body;
  }

  std::expected<CitationRanking, CiteError> rank(std::optional<std::uint64_t> k = std::nullopt,
                                                 std::optional<std::filesystem::path> project = std::nullopt,
                                                 std::string claim = "the claim") {
    auto state = stub_;
    // Builds a new embedder on each call over the same state, so recorded calls and changed
    // settings carry over from one ranking to the next.
    EmbedderLoader load = [state]() -> std::expected<std::shared_ptr<ml::Embedder>, ml::MlError> {
      return std::make_shared<StubEmbedder>(state);
    };
    return rank_citations(root_, CitationRequest{std::move(claim), std::move(project), k}, load);
  }
  // For calls that should succeed: an error is reported as a test failure and an empty ranking
  // returned, so the test continues without dereferencing it.
  CitationRanking ranked(std::optional<std::uint64_t> k = std::nullopt,
                         std::optional<std::filesystem::path> project = std::nullopt) {
    auto r = rank(k, std::move(project));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : CitationRanking{};
  }
  static std::vector<std::string> keys_of(const CitationRanking& ranking) {
    std::vector<std::string> out;
    for (const auto& m : ranking.matches) out.push_back(m.citekey);
    return out;
  }
  // Reads the entry back from disk, so checks see what the ranking wrote.
  Entry entry(const std::string& key) {
    auto e = read_entry(root_, key);
    EXPECT_TRUE(e);
    return e ? *e : Entry{};
  }
  // The suffix is appended rather than swapped in, so "nul.tar" becomes "nul.tar.bin".
  std::filesystem::path side_file(const std::string& key) { return root_ / "embeddings" / (key + ".bin"); }
  // Embed calls other than the claim's.
  std::size_t reembeds() {
    // The comparison adds 1 for each text other than the claim, which is embedded anew on each
    // ranking and would otherwise hide whether entries were.
    std::size_t n = 0;
    for (const auto& c : stub_->calls) n += c != "the claim";
    return n;
  }

  test_support::TempDir dir_{"c2c"};
  // Built from dir_, so it must stay declared after it.
  std::filesystem::path root_ = dir_ / "library";
  std::shared_ptr<StubState> stub_ = std::make_shared<StubState>();
};

TEST(CitationRankingRules, KClampSummaryBodyAndFreshness) {
  // An absent k means 5; a given one is brought into 1 to 20, so 0 becomes 1 and 21 becomes 20.
  const std::pair<std::optional<std::uint64_t>, std::size_t> ks[] = {
      {std::nullopt, 5}, {0, 1}, {1, 1}, {7, 7}, {20, 20}, {21, 20}, {50, 20}};
  for (const auto& [k, want] : ks) {
    SCOPED_TRACE(k ? std::to_string(*k) : "absent");
    EXPECT_EQ(effective_k(k), want);
  }
  // Front matter opens only with an exact "---" line at the very start: one trailing space and the
  // text is returned whole. Once opened but not closed, it leaves an empty body. The first closing
  // line ends it, so later ones stay in the body.
  const std::pair<std::string, std::string> bodies[] = {
      {"---\ntitle: x\n---\nThe body.\n", "The body.\n"},
      {"---\nno closing line\n", ""},
      {"---\n---\nafter an empty front matter", ""},  // the closing "\n---\n" must start after the opening
      {"---\na\n---\nfirst\n---\nsecond", "first\n---\nsecond"},
      {"plain text\n---\nnot front matter", "plain text\n---\nnot front matter"},
      {"--- \nx", "--- \nx"},
      {"", ""},
  };
  for (const auto& [text, body] : bodies) {
    SCOPED_TRACE(text);
    EXPECT_EQ(summary_body(text), body);
  }
  // In order: version, text hash, model and dimension. Freshness needs a version above 0 and both
  // the hash and the model to match.
  Embeddings rec{3, "d", "m", 0};
  EXPECT_TRUE(embedding_fresh(rec, "d", "m"));  // the dimension is not looked at
  EXPECT_FALSE(embedding_fresh(rec, "e", "m"));
  EXPECT_FALSE(embedding_fresh(rec, "d", "n"));
  rec.version = 0;
  EXPECT_FALSE(embedding_fresh(rec, "d", "m"));
}

TEST_F(RankCitations, EmptyLibraryRanksNothingAfterEmbeddingTheClaim) {
  auto r = rank();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->matches.empty());
  EXPECT_EQ(r->model, "stub-model");
  // The claim is embedded once even though there is nothing to compare it with.
  EXPECT_EQ(stub_->calls, std::vector<std::string>{"the claim"});
}

TEST_F(RankCitations, RanksHighestFirstTiesInKeyOrder) {
  // Added out of key order, so a-tie before b-tie in the result must come from the ranking and not
  // from insertion. The negative score stays in the list, at its end.
  add_entry("b-tie", "Tie Two", {0.5f, 1, 0});
  add_entry("a-tie", "Tie One", {0.5f, 0, 0});
  add_entry("c-top", "Top", {0.9f, 0, 0});
  add_entry("d-low", "Low", {0.1f, 0, 0});
  add_entry("e-neg", "Negative", {-1, 0, 0});
  CitationRanking rows = ranked();
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"c-top", "a-tie", "b-tie", "d-low", "e-neg"}));
  // Exact comparison works because 1 times 0.1f plus zeros is 0.1f again.
  EXPECT_EQ(rows.matches[3], (CitationMatch{"d-low", "Low", 0.1f}));

  // The cut falls inside the tie, and the smaller key is the one kept.
  EXPECT_EQ(keys_of(ranked(2)), (std::vector<std::string>{"c-top", "a-tie"}));
  EXPECT_EQ(ranked(0).matches.size(), 1u);
  // Three-digit suffixes, z100 to z129, make key order agree with numeric order.
  for (int i = 0; i < 30; ++i) add_entry("z" + std::to_string(100 + i), "More " + std::to_string(i), {0, 0, 0});
  EXPECT_EQ(ranked(50).matches.size(), 20u);
  std::vector<std::string> big = keys_of(ranked(20));
  EXPECT_EQ(big[0], "c-top");
  // Thirty zero scores after the positive ones keep key order (the merge path).
  EXPECT_EQ(big[4], "z100");
  // The four positive scores take places 0 to 3, so place 19 holds the sixteenth zero, z100 + 15.
  // The negative entry drops out of the twenty.
  EXPECT_EQ(big[19], "z115");
}

// Comparisons with NaN are false both ways, so the order is not a proper one for the sort. The
// ranking must still return each entry once and in a predictable sequence.
TEST_F(RankCitations, NonFiniteScoresNeverBreakTheOrder) {
  add_entry("a", "Alpha", {0.2f, 0, 0});
  add_entry("b", "Bravo", {kNaN, 0, 0});
  add_entry("c", "Charlie", {0.7f, 0, 0});
  add_entry("d", "Delta", {kInf, 0, 0});
  add_entry("e", "Echo", {0.4f, 0, 0});
  CitationRanking rows = ranked(20);
  ASSERT_EQ(rows.matches.size(), 5u);
  std::vector<std::string> keys = keys_of(rows);
  // Sorts a copy of the keys, to check first that none was lost or doubled whatever their places.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  for (const auto& m : rows.matches) {
    SCOPED_TRACE(m.citekey);
    EXPECT_EQ(std::isfinite(m.score), m.citekey != "b" && m.citekey != "d");
  }
  // A NaN is equal to everything, so nothing moves past it; infinity still
  // moves ahead of the finite scores after the NaN.
  EXPECT_EQ(keys_of(rows)[0], "a");
  // Charlie's 0.7 does not get past this NaN and so stays behind Alpha's 0.2.
  EXPECT_EQ(keys_of(rows)[1], "b");
  EXPECT_EQ(keys_of(rows)[2], "d");
}

TEST_F(RankCitations, StaleEntriesAreReembeddedOnceAndFreshOnesLeftAlone) {
  add_entry("k1", "First", {1, 0, 0});
  add_entry("k2", "Second", {0, 1, 0});
  ranked();
  // Both entries start without an embedding, so the first ranking embeds each of them.
  EXPECT_EQ(reembeds(), 2u);
  for (const auto& [key, title] : {std::pair{"k1", "First"}, std::pair{"k2", "Second"}}) {
    SCOPED_TRACE(key);
    const std::string bytes = slurp(side_file(key));
    // Eight bytes of header, then three values of four bytes each: 20 in all.
    EXPECT_EQ(bytes.size(), 8u + 4 * 3);
    EXPECT_EQ(bytes.substr(0, 4), "VLEM");
    // The record ties the side file to the hash of the text and the model, which later calls
    // compare to decide whether to embed again.
    EXPECT_EQ(entry(key).embeddings, (Embeddings{1, common::sha256_hex(text_of(title)), "stub-model", 3}));
  }

  // Same text, same model: nothing is embedded or rewritten.
  const std::string entry_before = slurp(root_ / "entries" / "k1.toml");
  // The write time would reveal a rewrite with identical bytes, which comparing contents alone
  // would miss.
  const auto side_time = std::filesystem::last_write_time(side_file("k1"));
  stub_->calls.clear();
  ranked();
  EXPECT_EQ(reembeds(), 0u);
  EXPECT_EQ(slurp(root_ / "entries" / "k1.toml"), entry_before);
  EXPECT_EQ(std::filesystem::last_write_time(side_file("k1")), side_time);

  // A new title, a summary body, then another model each make it stale.
  Entry e = entry("k1");
  // The rewritten entry keeps its old embedding record, so the stored hash no longer fits the new
  // title. k2 is untouched and must not be embedded again.
  e.metadata.title = "First, revised";
  ASSERT_TRUE(write_entry(root_, e));
  stub_->calls.clear();
  ranked();
  EXPECT_EQ(stub_->calls, (std::vector<std::string>{"the claim", text_of("First, revised")}));
  EXPECT_EQ(entry("k1").embeddings.version, 2u);

  const auto project = dir_ / "project";
  std::filesystem::create_directories(project / "summaries");
  // The body is trimmed before it joins the text, giving "Key findings.". The file for k1 never
  // closes its front matter, so its body is empty, its text is unchanged and only k2 becomes
  // stale. Each temporary stream closes at the end of its statement, before the ranking reads the
  // file.
  std::ofstream(project / "summaries" / "k2.md") << "---\nsource: notes\n---\n  Key findings.  \n";
  std::ofstream(project / "summaries" / "k1.md") << "---\nunclosed front matter\n";
  stub_->calls.clear();
  ranked(std::nullopt, project);
  EXPECT_EQ(stub_->calls, (std::vector<std::string>{"the claim", text_of("Second", "Key findings.")}));
  EXPECT_EQ(entry("k2").embeddings.version, 2u);

  // The texts are as before, but both records name the old model, so both entries are embedded
  // again.
  stub_->model = "other-model";
  stub_->calls.clear();
  CitationRanking rows = ranked(std::nullopt, project);
  EXPECT_EQ(reembeds(), 2u);
  EXPECT_EQ(rows.model, "other-model");
  // k1 went from 1 to 2 with its new title and to 3 with the new model; the summary step did not
  // count for it.
  EXPECT_EQ(entry("k1").embeddings.version, 3u);
  EXPECT_EQ(entry("k1").embeddings.model_name, "other-model");
}

// An entry kept from an earlier call and then rewritten in place (same
// size, same inode) is read again: its new title is embedded.
TEST_F(RankCitations, AnEntryRewrittenInPlaceAfterBeingKeptIsReadAgain) {
  add_entry("k", "Alpha", {1, 0, 0});
  stub_->vectors[text_of("Omega")] = {0, 1, 0};
  ranked();
  // Waits out the settle time with 200 ms to spare, so that the next call can keep the entry and
  // the rewrite below is tested against a kept one.
  std::this_thread::sleep_for(common::kSettleTime + std::chrono::milliseconds(200));
  stub_->calls.clear();
  ASSERT_EQ(ranked().matches.size(), 1u);  // kept now, nothing embedded
  EXPECT_EQ(reembeds(), 0u);
  const auto path = root_ / "entries" / "k.toml";
  std::string text = slurp(path);
  // Both titles have five letters, which keeps the file size the same.
  text.replace(text.find("Alpha"), 5, "Omega");
  // Opening with trunc writes into the existing file instead of replacing it. The embedding record
  // in the text still carries the hash for Alpha, so once read again the entry counts as stale.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  stub_->calls.clear();
  CitationRanking rows = ranked();
  EXPECT_EQ(stub_->calls, (std::vector<std::string>{"the claim", text_of("Omega")}));
  ASSERT_EQ(rows.matches.size(), 1u);
  EXPECT_EQ(rows.matches[0].title, "Omega");
  // Omega's vector is at right angles to the claim; a score of 1 would mean that Alpha's old
  // vector had been used.
  EXPECT_EQ(rows.matches[0].score, 0.0f);
}

// Names Windows reserves, control characters and the empty key (the file
// ".toml") are plain file names here: each entry is embedded, written back
// and ranked instead of failing the call.
TEST_F(RankCitations, KeysThatAreOrdinaryFileNamesHereAreRankedAndWritten) {
  const std::vector<std::string> keys = {"", "aux", "con", "nul.tar", "tab\tkey", "bell\x07"};
  const auto title = [](std::size_t i) { return "Title " + std::to_string(i); };
  // Scores fall from 0.9 to 0.4 in steps of 0.1, so the expected ranking is the key list in its
  // own order.
  for (std::size_t i = 0; i < keys.size(); ++i) add_entry(keys[i], title(i), {0.9f - 0.1f * i, 0, 0});
  EXPECT_EQ(keys_of(ranked(20)), keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(slurp(side_file(keys[i])).size(), 8u + 4 * 3);
    EXPECT_EQ(entry(keys[i]).embeddings, (Embeddings{1, common::sha256_hex(text_of(title(i))), "stub-model", 3}));
  }
}

TEST_F(RankCitations, FreshRecordWithABadSideFileDropsTheEntryWithoutReembedding) {
  add_entry("a", "Kept", {0.5f, 0, 0});
  add_entry("b", "Deleted", {0.6f, 0, 0});
  add_entry("c", "Truncated", {0.7f, 0, 0});
  add_entry("d", "Other length", {0.8f, 0, 0});
  add_entry("e", "Bad magic", {0.9f, 0, 0});
  // This ranking writes good side files and fresh records for all five, which the steps below then
  // damage one by one.
  ASSERT_EQ(ranked().matches.size(), 5u);
  std::filesystem::remove(side_file("b"));
  // Four bytes leave the magic but cut off the rest of the header and the values.
  std::filesystem::resize_file(side_file("c"), 4);
  // A well-formed file, but with two values where the entry's record says three.
  ASSERT_TRUE(write_embedding(side_file("d"), std::vector<float>{0.8f, 0}));
  std::string bad = slurp(side_file("e"));
  bad[0] = 'X';
  std::ofstream(side_file("e"), std::ios::binary | std::ios::trunc) << bad;

  // The records still match text and model, so the damage does not make the entries stale. The
  // second round shows that the first repaired nothing. The dropped entries would all outrank "a"
  // and five fit by default, so the cut-off cannot explain their absence.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    stub_->calls.clear();
    EXPECT_EQ(keys_of(ranked()), std::vector<std::string>{"a"});
    EXPECT_EQ(reembeds(), 0u);
  }
}

TEST_F(RankCitations, EmbedderFailuresEndTheCall) {
  add_entry("k", "Entry", {1, 0, 0});
  {
    // A loader that fails ends the call before there is an embedder to ask.
    EmbedderLoader fail = []() -> std::expected<std::shared_ptr<ml::Embedder>, ml::MlError> {
      return std::unexpected(ml::MlError::protocol("no model"));
    };
    auto r = rank_citations(root_, CitationRequest{"x", std::nullopt, std::nullopt}, fail);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CiteError::Kind::EmbedderLoadFailed);
    EXPECT_EQ(r.error().message(), "bge load: protocol violation: no model");
  }
  // Failures on the claim and on an entry are reported as different kinds, and an entry's error
  // names its key. An answer with no vectors is an error in both places.
  const struct {
    std::string name;
    std::function<void(StubState&)> setup;
    CiteError::Kind kind;
    std::string error;
  } cases[] = {
      {"claim fails", [](StubState& s) { s.failures["the claim"] = "boom"; }, CiteError::Kind::ClaimEmbedFailed,
       "embed claim: protocol violation: boom"},
      {"claim empty", [](StubState& s) { s.empty_for = {"the claim"}; }, CiteError::Kind::ClaimEmbedEmpty,
       "embedder returned 0 vectors for claim"},
      {"entry fails", [](StubState& s) { s.failures[text_of("Entry")] = "bad text"; }, CiteError::Kind::AuditFailed,
       "audit failed: embedder could not verify k: protocol violation: bad text"},
      {"entry empty", [](StubState& s) { s.empty_for = {text_of("Entry")}; }, CiteError::Kind::AuditFailed,
       "audit failed: embedder could not verify k: embed returned 0 vectors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub is shared by the rows, so what the previous row set up has to be cleared first.
    stub_->failures.clear();
    stub_->empty_for.clear();
    c.setup(*stub_);
    auto r = rank();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.error);
    // Version 0 shows that the failed call stored no embedding. It also keeps the entry stale,
    // without which the later rows would not get as far as embedding it.
    EXPECT_EQ(entry("k").embeddings.version, 0u);
  }
}

TEST_F(RankCitations, APdfLinkedWhileTheEntryIsEmbeddedIsKept) {
  add_entry("k", "Entry", {1, 0, 0});
  // Stands in for cite_add linking a PDF between this call's read and write.
  stub_->on_embed = [this](const std::string& text) {
    // The claim passes through the same hook and must not trigger the write.
    if (text != text_of("Entry")) return;
    Entry e = entry("k");
    e.pdf = Pdf{true, std::filesystem::path("pdfs") / "k.pdf", std::string(64, 'a'), 10,
                      AcquiredFrom::DoiDownload};
    ASSERT_TRUE(write_entry(root_, e));
  };
  ASSERT_EQ(ranked().matches.size(), 1u);
  Entry e = entry("k");
  EXPECT_TRUE(e.pdf.present);
  // Both changes survive: the embedding is added to the entry as it now stands on disk. Writing
  // back the copy read earlier would have lost the PDF.
  EXPECT_EQ(e.embeddings.version, 1u);
}

}  // namespace
}  // namespace velmora::cite
