#pragma once
// Reciprocal-rank fusion of a query's dense and lexical lists: each list
// gives the id at rank r (counted from 1) 1 / (kFusionConstant + r), the
// sums decide the order, and the hits are scored by their place in it.
// Pure; thread-safe.
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace velmora::rag {

inline constexpr double kFusionConstant = 60.0;

// a before b: a's fused value is greater, or the values are equal (or do not
// compare) and a is the smaller id.
[[nodiscard]] bool compare_fused(const std::unordered_map<std::uint64_t, double>& fused, std::uint64_t a,
                                 std::uint64_t b);

// The fused order of the two lists' ids (dense first; all arithmetic in
// 64-bit floats), at most k, and the score of each: 1 / (p + 1) for its
// position p, as a 32-bit float. The fused values themselves are not kept.
struct FusedOrder {
  std::vector<std::uint64_t> ids;
  std::vector<float> scores;
};
[[nodiscard]] FusedOrder fuse(std::span<const std::uint64_t> dense, std::span<const std::uint64_t> lexical,
                              std::size_t k);

}  // namespace velmora::rag
