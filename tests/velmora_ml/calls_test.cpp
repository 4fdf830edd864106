// Bounded calls: how a long list is cut into calls, and how the scores of
// several calls line up with the pairs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora_ml/calls.hpp"

namespace velmora::ml {
namespace {

// Ranges are half-open index pairs that follow each other without gaps. A call ends when the next
// item would pass either bound: with sizes of 40 and 100 bytes allowed, two items make 80 and a
// third would make 120, so the cut falls after two. An item larger than the bound is not refused
// but gets a call to itself.
TEST(CallRanges, CutByCountAndBytes) {
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t max_items, max_bytes;
    std::vector<CallRange> want;
  } rows[] = {
      {"nothing", {}, 3, 100, {}},
      {"fewer than the bound", {1, 1}, 3, 100, {{0, 2}}},
      {"exactly the bound", {1, 1, 1}, 3, 100, {{0, 3}}},
      {"one past the bound", {1, 1, 1, 1}, 3, 100, {{0, 3}, {3, 4}}},
      {"bytes fill a call first", {40, 40, 40, 40}, 10, 100, {{0, 2}, {2, 4}}},
      {"bytes exactly at the bound", {50, 50, 50}, 10, 100, {{0, 2}, {2, 3}}},
      {"an item over the bytes alone", {10, 500, 10}, 10, 100, {{0, 1}, {1, 2}, {2, 3}}},
      {"empty texts count by number", {0, 0, 0, 0, 0}, 2, 100, {{0, 2}, {2, 4}, {4, 5}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call_ranges(row.sizes, row.max_items, row.max_bytes), row.want);
  }
}

TEST(CallRanges, TheDefaultsBoundTextsAndPairs) {
  // These texts come to 3600 bytes in total, so only the count of 256 cuts them.
  const std::vector<std::string> texts(600, "a text");
  EXPECT_EQ(text_call_ranges(texts), (std::vector<CallRange>{{0, 256}, {256, 512}, {512, 600}}));
  const std::vector<NliPair> pairs(70, NliPair{"premise", "hypothesis"});
  EXPECT_EQ(pair_call_ranges(pairs), (std::vector<CallRange>{{0, 32}, {32, 64}, {64, 70}}));
  // Two texts of 3 MiB would make 6 MiB, so each one travels alone.
  const std::vector<std::string> big(3, std::string(3u << 20, 'x'));
  EXPECT_EQ(text_call_ranges(big).size(), 3u) << "4 MiB of text per call at most";
}

// Answers each call with scores numbered by pair, dropping the last score
// of the call `short_call` and failing the call `failing_call`.
class CountingScorer final : public NliScorer {
 public:
  std::vector<std::size_t> calls;
  // Calls are numbered from 1, because score() records a call before it compares; 0 therefore
  // means no such call.
  std::size_t short_call = 0, failing_call = 0;

  NliResult score(const std::vector<NliPair>& pairs, std::stop_token) override {
    calls.push_back(pairs.size());
    if (calls.size() == failing_call) return std::unexpected(MlError::remote("busy"));
    std::vector<NliScore> out;
    // The label carries the premise back, which lets a test tell which pair a score was made for.
    for (const auto& p : pairs) out.push_back(NliScore{0, 0, 0, p.premise});
    if (calls.size() == short_call && !out.empty()) out.pop_back();
    return out;
  }
  std::string model_id() const override { return "counting"; }
};

// The premise of each pair is its own index as text.
std::vector<NliPair> numbered(std::size_t n) {
  std::vector<NliPair> pairs;
  for (std::size_t i = 0; i < n; ++i) pairs.push_back({std::to_string(i), "h"});
  return pairs;
}

TEST(ScoreInCalls, ScoresLineUpWithTheirPairsAcrossCalls) {
  CountingScorer scorer;
  scorer.short_call = 2;
  auto scores = score_in_calls(scorer, numbered(70));
  ASSERT_TRUE(scores) << scores.error().message();
  EXPECT_EQ(scorer.calls, (std::vector<std::size_t>{32, 32, 6}));
  ASSERT_EQ(scores->size(), 70u);
  for (std::size_t i = 0; i < 70; ++i) {
    SCOPED_TRACE(i);
    // The second call holds pairs 32 to 63 and loses its last score. Only pair 63 is left without
    // one; pair 64 must still get its own score and not move up a place.
    if (i == 63) {
      EXPECT_FALSE((*scores)[i]) << "its call answered one score short";
    } else {
      ASSERT_TRUE((*scores)[i]);
      EXPECT_EQ((*scores)[i]->label, std::to_string(i));
    }
  }
}

TEST(ScoreInCalls, NoPairsIsStillOneCallAndAFailedCallFailsAll) {
  CountingScorer none;
  auto empty = score_in_calls(none, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(none.calls, std::vector<std::size_t>{0});

  CountingScorer failing;
  // 70 pairs need three calls. The second fails, so the scores of the first are given up too.
  failing.failing_call = 2;
  auto failed = score_in_calls(failing, numbered(70));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "worker returned an error: busy");
  EXPECT_EQ(failing.calls.size(), 2u) << "no call after the failed one";
}

}  // namespace
}  // namespace velmora::ml
