// The lexical list and the filtered candidate list come from in-memory
// copies of the full-text table and the registry. These tests hold them to
// what the files say: the same ranked ids as FTS5's own statement, and every
// write, commit and outside change seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support.hpp"
#include "velmora_rag/index_files.hpp"
#include "velmora_rag/internal/change_log.hpp"
#include "velmora_rag/internal/lexical_memory.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_rag/sync.hpp"

namespace ragtest {
namespace {

using rag::Corpus;
namespace in = velmora::rag::internal;

// Both ids serve as project values of drafts and as filter values in the tests below.
const std::string kWs1 = "01J00000000000000000000WS1";
const std::string kWs2 = "01J00000000000000000000WS2";

// Puts one question to two readers and compares the answers: from_copy asks the copy kept in this
// handle's state, from_fts5 asks the file. The helpers share index(), so a copy read by one call
// is still there for the next. That is why the tests query once before they change anything: later
// calls then show the copy catching up instead of being read for the first time.
class LexicalCopyTest : public RagTest {
 protected:
  // Writes a batch of units; `gone` ids are taken out first.
  void write(const std::vector<rag::UnitDraft>& drafts, const std::vector<std::uint64_t>& gone = {}) {
    // Each draft's own id is taken out as well, so a unit that is already stored is replaced and
    // not doubled.
    rag::UnitBatch b;
    b.take_out = gone;
    for (const auto& d : drafts) {
      b.take_out.push_back(rag::unit_id(d));
      b.units.push_back({rag::unit_id(d), d});
    }
    auto r = rag::write_unit_batch(index(), embedder_, b);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Two layers can fail here: the outer result holds an error, the inner optional is empty when
  // the copy declines the query. Either one fails the test and yields an empty list, so a test
  // that expects no hits still can't pass by accident.
  std::vector<std::uint64_t> from_copy(const std::string& text, const in::LexicalMemory::Filter& f, std::size_t k) {
    const auto words = in::lexical_query_words(text);
    auto r = in::search_lexical_memory(index().state(), words, f, k);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    EXPECT_TRUE(r->has_value()) << "the copy declined '" << text << "'";
    return r->value_or(std::vector<std::uint64_t>{});
  }

  // FTS5's own answer, on a connection of its own.
  std::vector<std::uint64_t> from_fts5(const std::string& text, const in::LexicalMemory::Filter& f, std::size_t k) {
    // The values end up inside SQL literals, so a single quote is doubled: it's becomes 'it''s'.
    auto quote = [](const std::string& v) {
      std::string out = "'";
      for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    std::string sql = "SELECT id FROM units_fts WHERE units_fts MATCH " + quote(rag::lexical_match_expression(text));
    // An unset filter adds no clause, while an empty string adds a comparison with ''. The row
    // "empty project matches units without one" depends on that difference.
    if (f.corpus) sql += " AND corpus = " + quote(*f.corpus);
    if (f.project) sql += " AND project = " + quote(*f.project);
    if (f.kind) sql += " AND kind = " + quote(*f.kind);
    // FTS5's bm25() gives better matches lower numbers, so ascending order puts the best first.
    // Equal scores fall back to rowid, the order the copy has to reproduce.
    sql += " ORDER BY bm25(units_fts), rowid LIMIT " + std::to_string(k);
    std::vector<std::uint64_t> out;
    for (const auto& id : raw_column(lexical_file(), sql)) out.push_back(std::stoull(id));
    return out;
  }

  // Native ids of a dense-only query filtered by project, sorted.
  std::vector<std::string> dense_ids(const std::string& project) {
    // A k of 100 is far above the two or three units the callers store, so the result is the whole
    // filtered set and not a top part of it. Sorting removes the ranking, which is not what these
    // tests look at.
    rag::RagQuery q;
    q.text = "anything";
    q.project = project;
    q.k = 100;
    auto r = rag::query_unified_index(index(), embedder_, q);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::vector<std::string> out;
    if (r)
      for (const auto& h : *r) out.push_back(h.native_id);
    std::sort(out.begin(), out.end());
    return out;
  }

  ml::FakeEmbedder embedder_;
};

// Small vocabulary and short texts, so scores tie often and the rowid
// order behind them is exercised too.
TEST_F(LexicalCopyTest, RanksAsFts5DoesThroughWritesReplacementsAndRemovals) {
  const std::vector<std::string> vocab = {"alpha", "Beta", "gamma", "delta", "ärger", "Ärger", "ε", "x1", "zeta", "eta"};
  std::mt19937_64 rng(11);
  auto text = [&](int words) {
    std::string t;
    // One draw in three is limited to the first three words. Each of those comes up with chance
    // 1/9 + 1/15, about 0.18, and each other word with 1/15, about 0.07, so the texts hold both
    // common and rarer terms.
    for (int i = 0; i < words; ++i) t += (i ? " " : "") + vocab[rng() % (rng() % 3 == 0 ? 3 : vocab.size())];
    return t;
  };
  const std::vector<std::optional<std::string>> projects = {kWs1, kWs2, std::nullopt, ""};
  const std::vector<std::string> kinds = {"velmora.claim.assertion", "entry"};
  const std::vector<Corpus> corpora = {Corpus::Workspace, Corpus::Library, Corpus::Code};
  auto draft = [&](int i) {
    return rag::new_unit_draft(corpora[i % 3], projects[i % 4], kinds[i % 2], "n" + std::to_string(i), 0,
                               text(1 + static_cast<int>(rng() % 12)));
  };
  std::vector<rag::UnitDraft> all;
  for (int i = 0; i < 300; ++i) all.push_back(draft(i));
  write({all.begin(), all.begin() + 200});
  // Read the copy now, so what follows reaches it as commits.
  (void)from_copy("alpha", {}, 1);
  // The last hundred units reach a copy that has already been read.
  write({all.begin() + 200, all.end()});
  // Replace some texts and take some units out.
  std::vector<rag::UnitDraft> changed;
  // Takes units 0, 7, 14 and so on up to 273. The native id stays, so the new text is written
  // under the id the old text had.
  for (int i = 0; i < 40; ++i) {
    auto d = all[static_cast<std::size_t>(i * 7)];
    d.text = text(3);
    changed.push_back(d);
  }
  std::vector<std::uint64_t> gone;
  // Takes units 5, 14, 23 and so on up to 266. Units 14, 77, 140, 203 and 266 are in the changed
  // list too, so one batch names their ids twice for removal and also adds them with new text. The
  // copy and the file must agree on the outcome.
  for (int i = 0; i < 30; ++i) gone.push_back(rag::unit_id(all[static_cast<std::size_t>(5 + i * 9)]));
  write(changed, gone);

  struct Row {
    const char* name;
    std::string text;
    in::LexicalMemory::Filter filter;
    std::size_t k;
  };
  // The filter's values stand in the order corpus, project, kind. "omega" is outside the
  // vocabulary: next to alpha it must not hide alpha's hits, and alone it must give an empty list.
  const std::vector<Row> rows = {
      {"one common word", "alpha", {}, 10},
      {"alternatives", "alpha gamma zeta", {}, 25},
      {"a repeated word counts twice", "alpha alpha delta", {}, 25},
      {"case and accents fold as the table folds", "ÄRGER beta", {}, 25},
      {"a word no document holds", "omega alpha", {}, 10},
      {"only absent words", "omega", {}, 10},
      {"k larger than the matches", "x1 ε", {}, 1000},
      {"corpus filter", "alpha beta", {"workspace", std::nullopt, std::nullopt}, 20},
      {"project filter", "gamma delta", {std::nullopt, kWs2, std::nullopt}, 20},
      {"empty project matches units without one", "gamma delta", {std::nullopt, "", std::nullopt}, 20},
      {"all three filters", "alpha eta", {"library", kWs1, "entry"}, 20},
      {"a filter value nobody holds", "alpha", {std::nullopt, "nobody", std::nullopt}, 20},
      {"k of one", "beta gamma", {}, 1},
  };
  // The lists are compared element by element, so a different order among equal scores, or a
  // different cut at k, fails as much as a wrong id does.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(from_copy(r.text, r.filter, r.k), from_fts5(r.text, r.filter, r.k));
  }
}

TEST_F(LexicalCopyTest, QueuedChangesShowOnlyOnceCommitted) {
  write({rag::new_unit_draft(Corpus::Workspace, kWs1, "k", "a", 0, "first words")});
  // This query makes sure the copy exists before anything is queued. The steps below then check
  // both directions, an addition and a removal, each before and after its commit.
  EXPECT_TRUE(from_copy("later", {}, 10).empty());
  auto d = rag::new_unit_draft(Corpus::Workspace, kWs1, "k", "b", 0, "later words");
  const auto id = rag::unit_id(d);
  ASSERT_TRUE(rag::lexical_upsert_unit(index(), id, d));
  EXPECT_TRUE(from_copy("later", {}, 10).empty()) << "not committed yet";
  ASSERT_TRUE(rag::commit_lexical(index()));
  EXPECT_EQ(from_copy("later", {}, 10), std::vector<std::uint64_t>{id});
  ASSERT_TRUE(rag::lexical_delete_unit(index(), id));
  EXPECT_EQ(from_copy("later", {}, 10), std::vector<std::uint64_t>{id}) << "the removal is not committed yet";
  ASSERT_TRUE(rag::commit_lexical(index()));
  EXPECT_TRUE(from_copy("later", {}, 10).empty());
}

TEST_F(LexicalCopyTest, AnotherHandlesCommitsAreSeen) {
  auto a = rag::new_unit_draft(Corpus::Workspace, kWs1, "k", "a", 0, "shared text");
  auto b = rag::new_unit_draft(Corpus::Workspace, kWs1, "k", "b", 0, "shared text too");
  write({a, b});
  // Both copies, the full-text one and the one behind the project filter, are read before the
  // second handle writes, so what follows tests catching up.
  EXPECT_EQ(from_copy("outsider", {}, 10), std::vector<std::uint64_t>{});
  EXPECT_EQ(dense_ids(kWs1).size(), 2u);

  // A second daemon on the same root writes through a handle of its own.
  auto other = rag::open_unified_index(base_);
  ASSERT_TRUE(other) << other.error().message();
  auto outsider = rag::new_unit_draft(Corpus::Workspace, kWs2, "k", "o", 0, "outsider words");
  const auto oid = rag::unit_id(outsider);
  // The batch lists the unit with its id, then the ids to take out, and leaves its third member
  // empty.
  ASSERT_TRUE(rag::write_unit_batch(*other, embedder_, rag::UnitBatch{{{oid, outsider}}, {oid}, {}}));
  EXPECT_EQ(from_copy("outsider", {}, 10), std::vector<std::uint64_t>{oid});
  EXPECT_EQ(from_copy("outsider", {}, 10), from_fts5("outsider", {}, 10));

  // Same corpus, project, kind and native id as before, so this text replaces the first one under
  // oid.
  auto changed = rag::new_unit_draft(Corpus::Workspace, kWs2, "k", "o", 0, "stranger words");
  ASSERT_TRUE(rag::write_unit_batch(*other, embedder_, rag::UnitBatch{{{oid, changed}}, {oid}, {}}));
  EXPECT_TRUE(from_copy("outsider", {}, 10).empty()) << "the replaced text is gone";
  EXPECT_EQ(from_copy("stranger", {}, 10), std::vector<std::uint64_t>{oid});
  ASSERT_TRUE(rag::lexical_delete_unit(*other, oid));
  ASSERT_TRUE(rag::commit_lexical(*other));
  EXPECT_TRUE(from_copy("stranger", {}, 10).empty()) << "removed by the other handle";

  // Rows changed by any writer, plain SQL included, reach the filter table.
  raw_exec(registry_file(), "UPDATE units SET project = 'moved' WHERE id = " +
                                std::to_string(rag::stored_unit_id(rag::unit_id(a))));
  // The update touched a's registry row and not its vector, so a can drop out of the list only if
  // the changed project was seen.
  EXPECT_EQ(dense_ids(kWs1), std::vector<std::string>{"b"});
}

// Both copies follow a change log by its seq numbers. Once entries they have not read are deleted,
// the log can't tell them what changed, and they must be read again from the tables.
TEST_F(LexicalCopyTest, ACopyBehindTheKeptLogIsReadWhole) {
  auto a = rag::new_unit_draft(Corpus::Workspace, kWs1, "k", "a", 0, "alpha words");
  auto b = rag::new_unit_draft(Corpus::Workspace, kWs1, "k", "b", 0, "beta words");
  write({a});
  EXPECT_EQ(from_copy("alpha", {}, 10), std::vector<std::uint64_t>{rag::unit_id(a)});
  EXPECT_EQ(dense_ids(kWs1), std::vector<std::string>{"a"});

  auto other = rag::open_unified_index(base_);
  ASSERT_TRUE(other) << other.error().message();
  const auto bid = rag::unit_id(b);
  ASSERT_TRUE(rag::write_unit_batch(*other, embedder_, rag::UnitBatch{{{bid, b}}, {bid}, {}}));
  // The entries this handle has not read are gone, as after many writes.
  raw_exec(lexical_file(), "DELETE FROM lexical_changes WHERE seq < (SELECT max(seq) FROM lexical_changes)");
  raw_exec(registry_file(), "DELETE FROM units_changes WHERE seq < (SELECT max(seq) FROM units_changes)");
  // Sets the kind b already has, so the row's contents stay the same while the registry gets one
  // more write after its log was cut.
  raw_exec(registry_file(), "UPDATE units SET kind = 'k' WHERE id = " + std::to_string(rag::stored_unit_id(bid)));

  EXPECT_EQ(from_copy("beta", {}, 10), std::vector<std::uint64_t>{bid});
  EXPECT_EQ(from_copy("words", {}, 10), from_fts5("words", {}, 10));
  // b's vector lives only in the other handle; the row alone is no candidate.
  EXPECT_EQ(dense_ids(kWs1), std::vector<std::string>{"a"});
  // Both rows are in the registry, so b is absent from the list above for want of a vector and not
  // of a row.
  EXPECT_EQ(rag::registry_rows_of_corpus(index(), Corpus::Workspace)->size(), 2u);
}

// A copy far behind another handle's writes catches up a part at a time,
// each in a read transaction of its own: between the parts nothing of this
// handle holds a snapshot, so the other handle's checkpoint can empty its
// logs, and the copy ends equal to the file.
TEST_F(LexicalCopyTest, ACopyFarBehindCatchesUpInShortReads) {
  write({rag::new_unit_draft(Corpus::Workspace, kWs1, "k", "a", 0, "alpha words")});
  EXPECT_EQ(from_copy("alpha", {}, 10).size(), 1u);

  auto other = rag::open_unified_index(base_);
  ASSERT_TRUE(other) << other.error().message();
  rag::UnitBatch b;
  // The copy must lag by more than one part for the loop below to meet an unfinished one; the
  // extra 11 keep the lag from being an exact multiple of kCatchUpRows.
  for (std::size_t i = 0; i < 3 * in::kCatchUpRows + 11; ++i) {
    auto d = rag::new_unit_draft(Corpus::Workspace, kWs2, "k", "n" + std::to_string(i), 0,
                                 "bulk words " + std::to_string(i % 97));
    b.take_out.push_back(rag::unit_id(d));
    // A braced list is evaluated from left to right, so the id is worked out before the draft is
    // moved from.
    b.units.push_back({rag::unit_id(d), std::move(d)});
  }
  ASSERT_TRUE(rag::write_unit_batch(*other, embedder_, b));

  // The first pass leaves the copy current, so the second has to put it behind again, this time
  // with a log that can't be followed.
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "read whole" : "through the log");
    if (whole) {
      // The entries this handle has not read are gone, as after many writes.
      const auto id0 = b.units[0].id;
      auto again = rag::write_unit_batch(*other, embedder_, rag::UnitBatch{{{id0, b.units[0].draft}}, {id0}, {}});
      ASSERT_TRUE(again) << again.error().message();
      raw_exec(lexical_file(), "DELETE FROM lexical_changes WHERE seq < (SELECT max(seq) FROM lexical_changes)");
      // Changes the text by plain SQL. SQLite allows no triggers on virtual tables such as FTS5's,
      // so the log entry for it is inserted by hand below.
      raw_exec(lexical_file(), "UPDATE units_fts SET text = 'bulk words renamed' WHERE rowid = " +
                                   std::to_string(rag::stored_unit_id(b.units[1].id)));
      raw_exec(lexical_file(), "INSERT INTO lexical_changes(unit_rowid) VALUES (" +
                                   std::to_string(rag::stored_unit_id(b.units[1].id)) + ")");
      // Opens a gap between the last entry this handle read and the oldest one kept. Without it
      // the kept entries could follow on directly, and the copy could be brought up to date from
      // the log.
      raw_exec(lexical_file(), "UPDATE lexical_changes SET seq = seq + 1000");
    }
    int parts = 0;
    for (;;) {
      // A deadline already passed: one part per call.
      auto current = in::follow_lexical(index().state(), std::chrono::steady_clock::now());
      ASSERT_TRUE(current) << current.error().message();
      if (*current) break;
      ++parts;
      // Turns a copy that makes no progress into a failure instead of an endless loop.
      ASSERT_LT(parts, 100) << "never caught up";
      auto emptied = rag::checkpoint_index_files(*other);
      EXPECT_TRUE(emptied) << "a snapshot was held between parts: " << emptied.error().message();
    }
    // Fewer than two unfinished calls would mean the checkpoint was hardly tried between parts.
    EXPECT_GE(parts, 2);
    // Each bulk text has three words with "bulk" once, so all scores tie and the first 50 are
    // decided by rowid alone.
    EXPECT_EQ(from_copy("bulk", {}, 50), from_fts5("bulk", {}, 50));
    // In the first pass no text holds this word and both lists are empty; in the second it finds
    // the unit renamed by SQL.
    EXPECT_EQ(from_copy("renamed", {}, 5), from_fts5("renamed", {}, 5));
  }
}

// A unit is a candidate while it has both a registry row that passes the filter and a vector. Each
// step below takes away or restores one side and looks at the list again.
TEST_F(LexicalCopyTest, FilteredCandidatesFollowRegistryAndVectorChanges) {
  auto a = rag::new_unit_draft(Corpus::Workspace, kWs1, "k", "a", 0, "one");
  auto b = rag::new_unit_draft(Corpus::Workspace, kWs1, "k", "b", 0, "two");
  auto c = rag::new_unit_draft(Corpus::Workspace, kWs2, "k", "c", 0, "three");
  write({a, b, c});
  EXPECT_EQ(dense_ids(kWs1), (std::vector<std::string>{"a", "b"}));

  const std::uint64_t gone[] = {rag::unit_id(a)};
  ASSERT_TRUE(rag::delete_unit_row(index(), gone));
  EXPECT_EQ(dense_ids(kWs1), std::vector<std::string>{"b"}) << "row deleted";

  {
    // The backend is changed directly here, so its mutex is taken by hand. The block releases it
    // before the next query, which would otherwise wait for this same thread if it takes that
    // lock.
    std::unique_lock lock(index().state().backend_mu);
    ASSERT_TRUE(index().state().backend->remove(rag::unit_id(b)));
  }
  EXPECT_TRUE(dense_ids(kWs1).empty()) << "vector removed";

  write({b});  // vector and row back
  EXPECT_EQ(dense_ids(kWs1), std::vector<std::string>{"b"});
  auto moved = c;
  moved.project = kWs1;
  // The row is written under c's existing id with the other project. No vector is written, so c
  // appears under kWs1 through the vector it already had.
  ASSERT_TRUE(rag::upsert_unit(index(), rag::Unit{rag::unit_id(c), moved.corpus, moved.project, moved.kind,
                                                  moved.native_id, 0, moved.content_sha, "m", 384, 1, "x"}));
  EXPECT_EQ(dense_ids(kWs1), (std::vector<std::string>{"b", "c"})) << "row moved by an upsert";
}

}  // namespace
}  // namespace ragtest
