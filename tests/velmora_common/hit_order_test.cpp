// Ranking of scored rows: highest first, ties in input order, NaN tolerated.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "velmora_common/hit_order.hpp"

namespace velmora::common {
namespace {

struct Row {
  float score;
  int tag;  // input position
};

std::vector<Row> rows_of(const std::vector<float>& scores) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < scores.size(); ++i) rows.push_back({scores[i], static_cast<int>(i)});
  return rows;
}

std::vector<int> tags(const std::vector<Row>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r.tag);
  return out;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(HitOrderTest, CompareScores) {
  EXPECT_TRUE(compare_hits_by_score(0.9F, 0.1F) < 0);
  EXPECT_TRUE(compare_hits_by_score(0.1F, 0.9F) > 0);
  EXPECT_TRUE(compare_hits_by_score(0.5F, 0.5F) == 0);
  EXPECT_TRUE(compare_hits_by_score(kNaN, 0.5F) == 0);
  EXPECT_TRUE(compare_hits_by_score(0.5F, kNaN) == 0);
  EXPECT_TRUE(compare_hits_by_score(kNaN, kNaN) == 0);
  EXPECT_TRUE(compare_hits_by_score(-0.0F, 0.0F) == 0);
}

TEST(HitOrderTest, ShortListsKeepTiesInInputOrder) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<int> want;
  } cases[] = {
      {"empty", {}, {}},
      {"one", {0.3F}, {0}},
      {"sorted", {3, 2, 1}, {0, 1, 2}},
      {"reversed", {1, 2, 3}, {2, 1, 0}},
      {"fused positions", {1, 0.5F, 1, 0.5F}, {0, 2, 1, 3}},
      {"all equal", {0.2F, 0.2F, 0.2F}, {0, 1, 2}},
      // The NaN row stops at the first row it does not beat; others pass it
      // only where they beat the row in front.
      {"nan stays", {0.1F, kNaN, 0.9F}, {0, 1, 2}},
      {"nan first", {kNaN, 0.1F, 0.9F}, {0, 2, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = rows_of(c.scores);
    sort_hits_by_score(rows, [](const Row& r) { return r.score; });
    EXPECT_EQ(tags(rows), c.want);
  }
}

// Long lists take the merge sort: it must agree with a reference stable
// order for numeric scores, across the insertion-sort threshold.
TEST(HitOrderTest, MergeSortMatchesStableReference) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> bucket(0, 5);  // few values: many ties
  for (std::size_t n : {19U, 20U, 21U, 40U, 41U, 257U}) {
    SCOPED_TRACE(n);
    std::vector<float> scores;
    for (std::size_t i = 0; i < n; ++i) scores.push_back(static_cast<float>(bucket(rng)) / 4.0F);
    auto rows = rows_of(scores);
    sort_hits_by_score(rows, [](const Row& r) { return r.score; });
    // Reference: for each score from high to low, the rows with it in input order.
    std::vector<int> want;
    for (int b = 5; b >= 0; --b) {
      for (std::size_t i = 0; i < n; ++i) {
        if (scores[i] == static_cast<float>(b) / 4.0F) want.push_back(static_cast<int>(i));
      }
    }
    EXPECT_EQ(tags(rows), want);

    auto merged = rows_of(scores);
    stable_merge_sort(merged, [](const Row& a, const Row& b) { return a.score > b.score; });
    EXPECT_EQ(tags(merged), want);
  }
}

// NaN breaks transitivity; the merge sort must still end with every row
// present exactly once.
TEST(HitOrderTest, LongListWithNaNsKeepsEveryRow) {
  std::vector<float> scores;
  for (int i = 0; i < 100; ++i) scores.push_back(i % 3 == 0 ? kNaN : static_cast<float>(i % 7));
  auto rows = rows_of(scores);
  sort_hits_by_score(rows, [](const Row& r) { return r.score; });
  ASSERT_EQ(rows.size(), scores.size());
  std::vector<int> seen(scores.size(), 0);
  for (const auto& r : rows) ++seen.at(static_cast<std::size_t>(r.tag));
  for (int count : seen) EXPECT_EQ(count, 1);
}

TEST(HitOrderTest, SortsMoveOnlyElements) {
  std::vector<std::unique_ptr<Row>> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(std::make_unique<Row>(Row{static_cast<float>(i % 4), i}));
  sort_hits_by_score(rows, [](const std::unique_ptr<Row>& r) { return r->score; });
  ASSERT_EQ(rows.size(), 30U);
  EXPECT_EQ(rows.front()->tag, 3);
  EXPECT_EQ(rows.back()->tag, 28);
}

}  // namespace
}  // namespace velmora::common
