/*
 * Cuts a list into consecutive ranges under an item and a byte bound, and scores pairs range by
 * range. The text and pair variants just measure their items and share one greedy pass, which
 * closes a range when the next item would not fit.
 */
#include "velmora_ml/calls.hpp"

namespace velmora::ml {

std::vector<CallRange> call_ranges(std::span<const std::size_t> item_bytes, std::size_t max_items,
                                   std::size_t max_bytes) {
  std::vector<CallRange> out;
  // With zero the equality test below could not hold, leaving the item count unbounded.
  if (max_items == 0) max_items = 1;
  std::size_t begin = 0, bytes = 0;
  for (std::size_t i = 0; i < item_bytes.size(); ++i) {
    // `i > begin` lets the first item in whatever its size. Sizes 3, 3, 5, 9 with 8 bytes and 3
    // items at most give [0, 2), [2, 3) and [3, 4).
    if (i > begin && (i - begin == max_items || bytes + item_bytes[i] > max_bytes)) {
      out.push_back({begin, i});
      begin = i;
      bytes = 0;
    }
    bytes += item_bytes[i];
  }
  if (begin < item_bytes.size()) out.push_back({begin, item_bytes.size()});
  return out;
}

std::vector<CallRange> text_call_ranges(std::span<const std::string> texts, std::size_t max_items,
                                        std::size_t max_bytes) {
  std::vector<std::size_t> sizes;
  sizes.reserve(texts.size());
  for (const auto& t : texts) sizes.push_back(t.size());
  return call_ranges(sizes, max_items, max_bytes);
}

std::vector<CallRange> pair_call_ranges(std::span<const NliPair> pairs, std::size_t max_items,
                                        std::size_t max_bytes) {
  std::vector<std::size_t> sizes;
  sizes.reserve(pairs.size());
  for (const auto& p : pairs) sizes.push_back(p.premise.size() + p.hypothesis.size());
  return call_ranges(sizes, max_items, max_bytes);
}

std::expected<std::vector<std::optional<NliScore>>, MlError> score_in_calls(NliScorer& scorer,
                                                                           const std::vector<NliPair>& pairs,
                                                                           std::stop_token stop) {
  std::vector<std::optional<NliScore>> out(pairs.size());
  if (pairs.empty()) {
    auto none = scorer.score(pairs, stop);
    if (!none) return std::unexpected(std::move(none.error()));
    return out;
  }
  const auto ranges = pair_call_ranges(pairs);
  // One call needs no copy of its pairs.
  if (ranges.size() == 1) {
    auto scores = scorer.score(pairs, stop);
    if (!scores) return std::unexpected(std::move(scores.error()));
    for (std::size_t i = 0; i < std::min(scores->size(), pairs.size()); ++i) out[i] = std::move((*scores)[i]);
    return out;
  }
  for (const CallRange& r : ranges) {
    const std::vector<NliPair> part(pairs.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                    pairs.begin() + static_cast<std::ptrdiff_t>(r.end));
    auto scores = scorer.score(part, stop);
    // Scores from earlier calls are discarded with `out`.
    if (!scores) return std::unexpected(std::move(scores.error()));
    // Offsetting by `r.begin` keeps a short answer from shifting later scores: in a range starting
    // at 32, score 3 belongs to pair 35.
    for (std::size_t i = 0; i < std::min(scores->size(), part.size()); ++i)
      out[r.begin + i] = std::move((*scores)[i]);
  }
  return out;
}

}  // namespace velmora::ml
