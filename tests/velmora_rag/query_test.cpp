/*
 * Writes small sets of units into an index and checks how queries over them are ranked, filtered,
 * scored and failed. The tests choose the vectors: add() files a vector under the unit's text in
 * the embedder's table before writing the unit, and query() does the same for a query text, so the
 * dense order follows from the angles chosen. A unit has a registry row, a lexical document and a
 * vector, and several tests remove or add one of these without the others. run() serves queries
 * that must succeed; tests that expect an error call rag::query_unified_index themselves.
 */
#include "velmora_rag/query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "support.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/fusion.hpp"

namespace ragtest {
namespace {

using rag::Corpus;

// The two project ids differ only in their last character, so a project filter has to compare the
// whole string to tell them apart.
const std::string kWs1 = "01J00000000000000000000WS1";
const std::string kWs2 = "01J00000000000000000000WS2";

class QueryTest : public RagTest {
 protected:
  // Writes one unit whose text embeds to `vec`; returns its id.
  std::uint64_t add(Corpus corpus, std::optional<std::string> project, const std::string& kind,
                    const std::string& native, const std::string& text, std::vector<float> vec) {
    // The vector has to be in the table before the write below, which embeds the text. The table
    // is keyed by text alone, so a second unit with the same text would overwrite the entry.
    embedder_.table[text] = std::move(vec);
    auto d = rag::new_unit_draft(corpus, std::move(project), kind, native, 0, text);
    const auto id = rag::unit_id(d);
    rag::UnitBatch b;
    // Naming the id in take_out as well lets a unit be written again in place of its earlier
    // content. An id that the index does not hold yet may be named too, as on a first add.
    b.take_out = {id};
    b.units = {{id, d}};
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns without a value and
    // so cannot stand in a function that returns one.
    EXPECT_TRUE(rag::write_unit_batch(index(), embedder_, b));
    return id;
  }
  std::uint64_t add_ws(const std::string& native, const std::string& text, std::vector<float> vec) {
    return add(Corpus::Workspace, kWs1, "velmora.claim.assertion", native, text, std::move(vec));
  }

  // Runs a query that must succeed. A failure is recorded with its message and gives an empty
  // list, so the caller carries on to its own checks instead of reading an error as a result.
  std::vector<rag::RagHit> run(rag::RagQuery q) {
    auto r = rag::query_unified_index(index(), embedder_, q);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<rag::RagHit>{};
  }
  static std::vector<std::string> natives(const std::vector<rag::RagHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.native_id);
    return out;
  }
  static std::vector<float> scores(const std::vector<rag::RagHit>& hits) {
    std::vector<float> out;
    for (const auto& h : hits) out.push_back(h.score);
    return out;
  }
  rag::RagQuery query(std::string text, std::size_t k, bool hybrid) {
    // A text with no vector yet gets axis 0. One already in the table keeps its vector: after
    // add_ws("A", "apple", v), query("apple", ...) searches with v, not with axis 0.
    embedder_.table.try_emplace(text, direction(0));
    rag::RagQuery q;
    q.text = std::move(text);
    q.k = k;
    q.hybrid = hybrid;
    return q;
  }

  // Answers from a table of texts. Tests can also make it return a fixed reply or an error, and
  // can count its calls.
  TableEmbedder embedder_;
};

// Dense ranks against the query vector e0: A, B, C.
// Lexical ranks for "apple": A (short text), C (long text); B has no apple.
TEST_F(QueryTest, FusionRanksByReciprocalRankAndReportsPositionScores) {
  add_ws("A", "apple", direction(0, 1, 0.1));
  add_ws("B", "cherry", direction(0, 1, 0.3));
  add_ws("C", "apple pie crust dough and more", direction(1));

  auto dense = run(query("apple", 10, false));
  EXPECT_EQ(natives(dense), (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(dense.size(), 3u);
  EXPECT_NEAR(dense[0].score, std::cos(0.1), 0.05);
  EXPECT_NEAR(dense[1].score, std::cos(0.3), 0.05);
  // The cosines of 0.1 and 0.3 are about 0.995 and 0.955, closer together than the 0.05 tolerance,
  // so the two checks above would also accept the scores the other way round. This one pins their
  // order.
  EXPECT_GT(dense[0].score, dense[1].score);

  // A: 1/61 + 1/61; C: 1/63 + 1/62; B: 1/62.
  auto fused = run(query("apple", 10, true));
  EXPECT_EQ(natives(fused), (std::vector<std::string>{"A", "C", "B"}));
  // The fused sums, about 0.0328, 0.0320 and 0.0161, only set the order. The score a hit carries
  // is one over its place in the answer, so C gets 0.5 although its sum is close to A's.
  EXPECT_EQ(scores(fused), (std::vector<float>{1.0f, 0.5f, static_cast<float>(1.0 / 3.0)}));

  const auto& a = fused[0];
  EXPECT_EQ(a.corpus, Corpus::Workspace);
  EXPECT_EQ(a.project, kWs1);
  EXPECT_EQ(a.kind, "velmora.claim.assertion");
  EXPECT_EQ(a.ord, 0u);
  EXPECT_EQ(a.excerpt, "apple");
}

TEST_F(QueryTest, EqualFusedValuesGoByAscendingId) {
  // With k 2, X is second densely only and Y second lexically only: both
  // score 1/62 and the smaller id takes the last place.
  add_ws("top", "zebra", direction(0));
  const auto x = add_ws("X", "quiet", direction(0, 1, 0.4));
  // This vector is at right angles to the query, which puts Y third densely. The tie needs both
  // lists to stop at k: a third place counted for Y would add 1/63 to its 1/62 and put it ahead of
  // X whatever the ids.
  const auto y = add_ws("Y", "zebra crossing", direction(2));
  auto hits = run(query("zebra", 2, true));
  EXPECT_EQ(natives(hits), (std::vector<std::string>{"top", x < y ? "X" : "Y"}));

  // The comparison by itself, without an index: equal values fall back to the smaller id, in one
  // direction only as a sort needs, and a larger value wins even with the larger id, as 9 does
  // over 3.
  std::unordered_map<std::uint64_t, double> fused = {{3, 1.0 / 62}, {7, 1.0 / 62}, {9, 2.0 / 61}};
  EXPECT_TRUE(rag::compare_fused(fused, 3, 7));
  EXPECT_FALSE(rag::compare_fused(fused, 7, 3));
  EXPECT_TRUE(rag::compare_fused(fused, 9, 3));
}

TEST_F(QueryTest, KCutsTheFusedList) {
  // Unit u0 lies on the query's axis and each later one is 0.1 radians further away. No unit
  // contains a word of the query, so the dense order alone decides the hybrid answer.
  for (int i = 0; i < 5; ++i) add_ws("u" + std::to_string(i), "word" + std::to_string(i), direction(0, 1, 0.1 * i));
  auto three = run(query("nothing lexical", 3, true));
  EXPECT_EQ(natives(three), (std::vector<std::string>{"u0", "u1", "u2"}));
  EXPECT_EQ(scores(three), (std::vector<float>{1.0f, 0.5f, static_cast<float>(1.0 / 3.0)}));
}

// A vector or document whose unit has no row (a write cut short, a row
// deleted behind the index) is passed over, and the query still answers k
// hits when the index holds that many, scored by their own places.
TEST_F(QueryTest, UnitsWithoutRowsAreSkippedAndKIsStillFilled) {
  for (int i = 0; i < 5; ++i) add_ws("u" + std::to_string(i), "word" + std::to_string(i), direction(0, 1, 0.1 * i));
  // Takes out the rows only; the vectors and documents of u0 and u2 stay and are still found. The
  // dense order u0 to u4 then leaves u1, u3 and u4, so a search that stopped at three candidates
  // would come back with u1 alone.
  raw_exec(registry_file(), "DELETE FROM units WHERE native_id IN ('u0', 'u2')");
  auto fused = run(query("nothing lexical", 3, true));
  EXPECT_EQ(natives(fused), (std::vector<std::string>{"u1", "u3", "u4"}));
  EXPECT_EQ(scores(fused), (std::vector<float>{1.0f, 0.5f, static_cast<float>(1.0 / 3.0)}));
  auto dense = run(query("nothing lexical", 3, false));
  EXPECT_EQ(natives(dense), (std::vector<std::string>{"u1", "u3", "u4"}));
  ASSERT_EQ(dense.size(), 3u);
  // A dense score stays the unit's own similarity: u1 moves up to first place but keeps the cosine
  // of 0.1. In the hybrid answer above, the same move gives it 1.0.
  EXPECT_NEAR(dense[0].score, std::cos(0.1), 0.05);
  // More than there are: every unit with a row, once.
  EXPECT_EQ(natives(run(query("nothing lexical", 10, true))), (std::vector<std::string>{"u1", "u3", "u4"}));
  EXPECT_EQ(natives(run(query("nothing lexical", 10, false))), (std::vector<std::string>{"u1", "u3", "u4"}));

  // The best lexical matches have no row either: the next ones take their
  // places in both lists.
  add_ws("g3", "granite granite granite", direction(1));
  add_ws("g2", "granite granite", direction(1));
  add_ws("g1", "granite", direction(1));
  add_ws("g0", "granite basalt quartz feldspar", direction(1));
  // Clears the remaining u rows and those of the two units that repeat the word most, leaving g1
  // and g0 as the only units that can be answered.
  raw_exec(registry_file(), "DELETE FROM units WHERE native_id LIKE 'u%' OR native_id IN ('g3', 'g2')");
  embedder_.table["granite"] = direction(1);
  auto lexical = run(query("granite", 2, true));
  EXPECT_EQ(natives(lexical), (std::vector<std::string>{"g1", "g0"}));
  EXPECT_EQ(scores(lexical), (std::vector<float>{1.0f, 0.5f}));
}

// Documents without rows (an earlier version's write cut short, a registry
// deleted behind the index) rank above every unit with a row, by the
// thousand: the query still answers the k best units with rows.
TEST_F(QueryTest, DocumentsWithoutRowsNeverCrowdOutTheHits) {
  // No vectors: the lexical list alone decides.
  for (auto id :
       {add_ws("w1", "granite granite basalt", direction(1)),
        add_ws("w2", "granite basalt quartz feldspar mica", direction(2)), add_ws("w3", "basalt only", direction(3))}) {
    ASSERT_TRUE(forget_vector(id));
  }
  // That is 3079 documents, far more than any k below, so widening the search by a small fixed
  // margin would not reach the units with rows.
  constexpr int kRowless = 3 * 1024 + 7;
  for (int i = 0; i < kRowless; ++i) {
    auto d = rag::new_unit_draft(Corpus::Workspace, kWs1, "velmora.claim.assertion", "orphan" + std::to_string(i), 0,
                                 "granite granite granite basalt");
    // Writes the lexical document alone, with no registry row and no vector. The documents count
    // for searches once commit_lexical has run, which the loop leaves until the end.
    ASSERT_TRUE(rag::lexical_upsert_unit(index(), rag::unit_id(d), d));
  }
  ASSERT_TRUE(rag::commit_lexical(index()));
  ASSERT_EQ(lexical_docs(), 3u + kRowless);

  struct Case {
    const char* text;
    std::size_t k;
    std::vector<std::string> natives;
  } cases[] = {
      {"granite", 2, {"w1", "w2"}},
      {"granite", 10, {"w1", "w2"}},
      {"granite-basalt", 2, {"w1", "w2"}},
      {"basalt", 3, {"w3", "w1", "w2"}},
  };
  // In the "basalt" case the word occurs once in each of the three units, so the shorter text
  // ranks higher: two words in w3, three in w1, five in w2. The hyphenated query has to find the
  // same units as its separate words would.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " k=" + std::to_string(c.k));
    EXPECT_EQ(natives(run(query(c.text, c.k, true))), c.natives);
  }
}

// A document found without a row is passed over until its row is in, then
// found, whichever handle on the same files wrote the row: nothing of a
// document's row is remembered from one query to the next.
TEST_F(QueryTest, ADocumentWhoseRowLandsLaterIsFoundThen) {
  add_ws("seen", "quartz seen", direction(1));
  // A second handle on the same folder. The queries below go through index() in both rounds, so in
  // the second round the row arrives without the querying handle taking part.
  auto other = rag::open_unified_index(base_);
  ASSERT_TRUE(other) << other.error().message();
  for (const bool this_handle : {true, false}) {
    SCOPED_TRACE(this_handle ? "row by this handle" : "row by another handle");
    const std::string native = this_handle ? "late-here" : "late-there";
    auto d = rag::new_unit_draft(Corpus::Workspace, kWs1, "velmora.claim.assertion", native, 0, "quartz " + native);
    const auto id = rag::unit_id(d);
    auto& writer = this_handle ? index() : *other;
    ASSERT_TRUE(rag::lexical_upsert_unit(writer, id, d));
    ASSERT_TRUE(rag::commit_lexical(writer));
    auto found = [&] {
      const auto hits = natives(run(query("quartz " + native, 10, true)));
      return std::find(hits.begin(), hits.end(), native) != hits.end();
    };
    EXPECT_FALSE(found());
    // Asked twice on purpose: the first query has met the document without a row, and the second
    // would show whether that changed anything.
    EXPECT_FALSE(found()) << "seen without a row, no commit since";
    // Only the row is written here, with no lexical commit after it. A query that remembered the
    // missing row until the next commit would still leave the document out.
    ASSERT_TRUE(rag::upsert_unit(writer, rag::Unit{id, d.corpus, d.project, d.kind, d.native_id, 0, d.content_sha, "m",
                                                   384, 1, rag::unit_excerpt(d.text)}));
    EXPECT_TRUE(found());
  }
}

TEST_F(QueryTest, FiltersRestrictBothSearches) {
  add(Corpus::Workspace, kWs1, "velmora.claim.assertion", "w1claim", "shared term one", direction(0, 1, 0.1));
  add(Corpus::Workspace, kWs1, "velmora.code.fn", "w1code", "shared term two", direction(0, 1, 0.2));
  add(Corpus::Workspace, kWs2, "velmora.claim.assertion", "w2claim", "shared term three", direction(0, 1, 0.3));
  add(Corpus::Library, std::nullopt, "entry", "smith2020", "shared term four", direction(0, 1, 0.4));

  struct Row {
    const char* name;
    std::optional<Corpus> corpus;
    std::optional<std::string> project;
    std::optional<std::string> kind;
    std::vector<std::string> dense;
    std::vector<std::string> hybrid;
  };
  // An unset field leaves that filter off, while a set but empty string is a filter of its own.
  // The dense and hybrid lists differ only in the last row, which tests that case.
  const Row rows[] = {
      {"none",
       {},
       {},
       {},
       {"w1claim", "w1code", "w2claim", "smith2020"},
       {"w1claim", "w1code", "w2claim", "smith2020"}},
      {"corpus library", Corpus::Library, {}, {}, {"smith2020"}, {"smith2020"}},
      {"corpus code", Corpus::Code, {}, {}, {}, {}},
      {"project", {}, kWs1, {}, {"w1claim", "w1code"}, {"w1claim", "w1code"}},
      {"kind", {}, {}, std::string("velmora.claim.assertion"), {"w1claim", "w2claim"}, {"w1claim", "w2claim"}},
      {"all three", Corpus::Workspace, kWs2, std::string("velmora.claim.assertion"), {"w2claim"}, {"w2claim"}},
      // NULL projects never equal "", but library documents carry "" lexically.
      {"empty project", {}, std::string(), {}, {}, {"smith2020"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool hybrid : {false, true}) {
      SCOPED_TRACE(hybrid ? "hybrid" : "dense");
      auto q = query("shared", 10, hybrid);
      q.corpus = row.corpus;
      q.project = row.project;
      q.kind = row.kind;
      EXPECT_EQ(natives(run(q)), hybrid ? row.hybrid : row.dense);
    }
  }
}

TEST_F(QueryTest, UnitsWithoutVectorsAreStillFoundLexically) {
  const auto id = add_ws("novec", "lonely lexical unit", direction(0));
  add_ws("other", "unrelated", direction(1));
  ASSERT_TRUE(forget_vector(id));
  auto q = query("lonely", 10, false);
  q.project = kWs1;
  // The remaining unit is at right angles to the query and is still returned: a dense search gives
  // the nearest vectors there are, with no lowest score.
  EXPECT_EQ(natives(run(q)), std::vector<std::string>{"other"});
  q.hybrid = true;
  // Each unit leads one list and is absent from the other, so both have 1/61 and the smaller id
  // goes first. The expected order therefore rests on the ids made from these drafts; another
  // native id or kind could reverse it.
  EXPECT_EQ(natives(run(q)), (std::vector<std::string>{"novec", "other"}));
  q.kind = "velmora.code.fn";  // nothing matches: no dense search, lexical finds nothing either
  EXPECT_TRUE(run(q).empty());
}

TEST_F(QueryTest, AnEmptyDenseBackendLeavesTheLexicalList) {
  add_ws("a", "needle in text", direction(0));
  add_ws("b", "needle needle needle", direction(0));
  // Both units share this one vector, so asking for ten neighbours returns the ids of both and the
  // loop empties the dense side.
  for (auto id : nearest_vectors(direction(0), 10)) forget_vector(id);
  EXPECT_TRUE(run(query("needle", 10, false)).empty());
  auto hits = run(query("needle", 10, true));
  // Both texts are three words long, so b leads because it has the word three times and a has it
  // once.
  EXPECT_EQ(natives(hits), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(scores(hits), (std::vector<float>{1.0f, 0.5f}));
}

TEST_F(QueryTest, AnyQueryTextIsSafeInHybridMode) {
  add_ws("a", "alpha beta", direction(0));
  // Quotes, operators, column prefixes, wildcards and SQL that a query language could take as
  // syntax, with an empty text and bytes that are not valid UTF-8. Only success is required, not
  // any particular hits.
  const char* texts[] = {"",
                         "\"unbalanced",
                         "text:alpha",
                         "corpus:workspace OR kind:x",
                         "NEAR(alpha beta, 2)",
                         "alpha AND OR NOT",
                         "*",
                         "alpha*",
                         "^alpha",
                         "'); DROP TABLE units; --",
                         "{id corpus}: alpha",
                         "\xF0\x9F\x98\x80 \xFF\xFE alpha",
                         "-alpha +beta"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto r = rag::query_unified_index(index(), embedder_, query(t, 5, true));
    ASSERT_TRUE(r) << r.error().message();
  }
  // The unit's row is still there, so the DROP TABLE text was handled as words to look for and not
  // run as SQL.
  EXPECT_EQ(registry_rows(), 1u);
}

TEST_F(QueryTest, EmbedderAndVectorFailures) {
  add_ws("a", "alpha", direction(0));
  struct Row {
    const char* name;
    std::optional<std::vector<std::vector<float>>> reply;
    std::optional<ml::MlError> fail;
    std::string message;
  };
  // Builds a reply of the right length with a single bad value at position 9, the position that
  // the expected message names.
  auto bad = [](float v) {
    auto q = direction(0);
    q[9] = v;
    return std::vector<std::vector<float>>{q};
  };
  const Row rows[] = {
      {"no vector", std::vector<std::vector<float>>{}, {}, "embedder returned no vector"},
      {"short",
       std::vector<std::vector<float>>{std::vector<float>(10, 0.1f)},
       {},
       "query vector has 10 values; the index holds 384"},
      {"NaN", bad(std::numeric_limits<float>::quiet_NaN()), {}, "query vector holds a non-finite value at 9"},
      {"inf", bad(std::numeric_limits<float>::infinity()), {}, "query vector holds a non-finite value at 9"},
      {"embedder error", {}, ml::MlError::protocol("bad frame"), "protocol violation: bad frame"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    embedder_.reply = row.reply;
    embedder_.fail = row.fail;
    // Hybrid mode has to fail as well, even though the word "alpha" would match lexically: an
    // embedder failure is not turned into a lexical-only answer.
    for (bool hybrid : {false, true}) {
      auto r = rag::query_unified_index(index(), embedder_, query("alpha", 5, hybrid));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.message);
      EXPECT_EQ(r.error().code(), rag::RagErrc::embedder);
    }
  }
}

// A throw in the full-text search, on a search thread of the index, is the query's
// failure, not the process's end; the dense-only query does not search it.
TEST_F(QueryTest, AFullTextSearchThatThrowsFailsTheQuery) {
  add_ws("a", "alpha", direction(0));
  struct Row {
    const char* name;
    std::function<void()> hook;
    std::string message;
  } rows[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "the full-text search failed: std::bad_alloc"},
      {"runtime_error", [] { throw std::runtime_error("disk gone"); }, "the full-text search failed: disk gone"},
      {"not an exception", [] { throw 7; }, "the full-text search failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    probe_.on_search = row.hook;
    auto hybrid = rag::query_unified_index(index(), embedder_, query("alpha", 5, true));
    ASSERT_FALSE(hybrid);
    EXPECT_EQ(hybrid.error().message(), row.message);
    // The hook is still set here, so a dense-only query that reached the full-text search would
    // fail too.
    EXPECT_EQ(natives(run(query("alpha", 5, false))), (std::vector<std::string>{"a"}));
  }
  probe_.on_search = nullptr;
  // With the hook cleared, the same handle answers hybrid queries again, so the failures left no
  // lasting state behind.
  EXPECT_EQ(natives(run(query("alpha", 5, true))), (std::vector<std::string>{"a"}));
}

TEST_F(QueryTest, KZeroAndHugeK) {
  add_ws("a", "alpha", direction(0));
  add_ws("b", "alpha beta", direction(1));
  // The count is taken before the query with k 0, which has to return without calling the embedder
  // at all.
  const int before = embedder_.calls;
  EXPECT_TRUE(run(query("alpha", 0, true)).empty());
  EXPECT_EQ(embedder_.calls, before);
  // The largest size_t would overflow if it were doubled or padded, and could not be reserved as a
  // capacity. The answer is bounded by the two units the index holds.
  EXPECT_EQ(run(query("alpha", std::numeric_limits<std::size_t>::max(), true)).size(), 2u);
  EXPECT_EQ(run(query("alpha", std::numeric_limits<std::size_t>::max(), false)).size(), 2u);
}

TEST_F(QueryTest, RowValuesOutsideTheirRangeReadAsZeroAndBadRowsAreSkipped) {
  add_ws("neg", "alpha", direction(0));
  add_ws("bad", "beta", direction(0, 1, 0.2));
  add_ws("ok", "gamma", direction(0, 1, 0.4));
  raw_exec(registry_file(), "UPDATE units SET ord = -5 WHERE native_id = 'neg'");
  raw_exec(registry_file(), "UPDATE units SET corpus = 'Workspace' WHERE native_id = 'bad'");
  // The value is 2 to the power 32, the first that does not fit in 32 unsigned bits. Together with
  // the -5 above it covers both ends of the range.
  raw_exec(registry_file(), "UPDATE units SET ord = 4294967296 WHERE native_id = 'ok'");
  auto hits = run(query("x", 10, false));
  // A corpus name that is not recognised costs only that unit its place; the query itself
  // succeeds. A row that SQLite fails to read is treated differently and fails the whole query.
  EXPECT_EQ(natives(hits), (std::vector<std::string>{"neg", "ok"}));
  for (const auto& h : hits) EXPECT_EQ(h.ord, 0u);
}

TEST_F(QueryTest, FetchPairsScoresByPosition) {
  const auto a = add_ws("a", "alpha", direction(0));
  const auto b = add_ws("b", "beta", direction(1));
  // The id 424242 has no row. It is left out together with its score of 0.2, so a keeps 0.3 and
  // does not slide onto the score before it. The repeated b gives two hits.
  const std::uint64_t ids[] = {b, 424242, a, b};
  const float sc[] = {0.1f, 0.2f, 0.3f};
  auto hits = rag::fetch_units_by_ids(index(), ids, sc);
  ASSERT_TRUE(hits);
  EXPECT_EQ(natives(*hits), (std::vector<std::string>{"b", "a", "b"}));
  // b's only pairing is 0.1 (the fourth id has no score); a has 0.3.
  EXPECT_EQ(scores(*hits), (std::vector<float>{0.1f, 0.3f, 0.1f}));
}

// Another process writing the registry never keeps the rows from being
// read; a row read that fails for any other cause than absence fails the
// query instead of leaving the hit out.
TEST_F(QueryTest, ARowThatCannotBeReadFailsTheQueryNeverThinsIt) {
  for (int i = 0; i < 5; ++i) add_ws("n" + std::to_string(i), "text " + std::to_string(i), direction(0, 1, 0.1 * i));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(registry_file().c_str(), &other), SQLITE_OK);
  // In SQLite's write-ahead log mode an exclusive transaction shuts out other writers but not
  // readers; with a rollback journal it would block the reads below. The DELETE makes it a real
  // write on units without removing a row the test counts.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; DELETE FROM units WHERE id = 0;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid, beside a writer" : "dense, beside a writer");
    EXPECT_EQ(run(query("text", 10, hybrid)).size(), 5u);
  }
  // The transaction has to end before the schema change below, which needs the write lock itself.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // One row whose read fails in SQLite itself (here a value the statement
  // cannot compute; busy, I/O and a damaged page fail the same way).
  raw_exec(registry_file(),
           "ALTER TABLE units RENAME TO units_kept; CREATE VIEW units AS SELECT id, corpus, project, kind, native_id, "
           "ord, content_sha, model, model_dim, model_ver, CASE WHEN native_id = 'n2' THEN json('not json') ELSE "
           "excerpt END AS excerpt FROM units_kept");
  // The view now answers for the units table, and reading n2's excerpt evaluates json('not json'),
  // which raises an error. With k at 10 all five rows are needed, so the query has to report the
  // error and not return the other four.
  for (bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid, an unreadable row" : "dense, an unreadable row");
    auto r = rag::query_unified_index(index(), embedder_, query("text", 10, hybrid));
    ASSERT_FALSE(r) << r->size() << " hits";
    EXPECT_EQ(r.error().message(), "malformed JSON");
  }
}

TEST_F(QueryTest, QueriesRunBesideBatchWrites) {
  // The seed is in place before any thread starts and matches with and without the project filter,
  // so every reader can insist on a hit even before the first write lands.
  add_ws("seed", "common words here", direction(0));
  // The threads use this embedder and build their queries by hand because query() adds entries to
  // the table of embedder_, which several threads must not do at once.
  ml::FakeEmbedder fake;
  std::jthread writer([&] {
    for (int i = 0; i < 40; ++i) {
      auto d = rag::new_unit_draft(Corpus::Workspace, kWs1, "velmora.claim.assertion", "w" + std::to_string(i), 0,
                                   "common words " + std::to_string(i));
      const auto id = rag::unit_id(d);
      EXPECT_TRUE(rag::write_unit_batch(index(), fake, rag::UnitBatch{{{id, d}}, {id}, {}}));
    }
  });
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The project filter alternates with i and t, so neighbouring readers differ at the same
        // step, and every third query is dense only. The mix meets the writer along both search
        // paths.
        rag::RagQuery q{"common words", std::nullopt, (i + t) % 2 ? std::optional(kWs1) : std::nullopt, std::nullopt, 5,
                        i % 3 != 0};
        auto r = rag::query_unified_index(index(), fake, q);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(r->empty());
      }
    });
  writer.join();
  // Destroying a jthread joins it, so all readers are done before the counts below are taken. The
  // seed and 40 written units make 41 in the registry, the lexical index and the dense index
  // alike.
  readers.clear();
  EXPECT_EQ(registry_rows(), 41u);
  EXPECT_EQ(lexical_docs(), 41u);
  EXPECT_EQ(dense_len(), 41u);
}

}  // namespace
}  // namespace ragtest
