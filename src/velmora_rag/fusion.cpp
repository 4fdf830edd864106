/*
 * Sums reciprocal ranks per id in a map, sorts the ids by sum and cuts them to k.
 */
#include "velmora_rag/fusion.hpp"

#include <algorithm>

namespace velmora::rag {

bool compare_fused(const std::unordered_map<std::uint64_t, double>& fused, std::uint64_t a, std::uint64_t b) {
  const double fa = fused.at(a);
  const double fb = fused.at(b);
  if (fa > fb) return true;
  if (fa < fb) return false;
  return a < b;  // equal, or not comparable
}

FusedOrder fuse(std::span<const std::uint64_t> dense, std::span<const std::uint64_t> lexical, std::size_t k) {
  std::unordered_map<std::uint64_t, double> fused;
  fused.reserve(dense.size() + lexical.size());
  // An id in both lists collects two terms: rank 3 in both gives 2/63, about 0.032, and beats rank
  // 1 in one list, 1/61, about 0.016.
  for (const auto list : {dense, lexical})
    for (std::size_t i = 0; i < list.size(); ++i)
      fused[list[i]] += 1.0 / (kFusionConstant + static_cast<double>(i + 1));

  FusedOrder out;
  out.ids.reserve(fused.size());
  for (const auto& [id, _] : fused) out.ids.push_back(id);
  // Map order is unspecified; the tie-break on id makes the result repeatable.
  std::sort(out.ids.begin(), out.ids.end(),
            [&](std::uint64_t a, std::uint64_t b) { return compare_fused(fused, a, b); });
  if (out.ids.size() > k) out.ids.resize(k);
  out.scores.resize(out.ids.size());
  for (std::size_t p = 0; p < out.scores.size(); ++p)
    out.scores[p] = static_cast<float>(1.0 / (static_cast<double>(p) + 1.0));
  return out;
}

}  // namespace velmora::rag
