/*
 * Rows lie one after another in a flat float buffer, row i starting at i * dim. unit_vectors fills
 * such a buffer, and exact_top scans it with dot to give the true ranking that approximate search
 * results are measured against.
 */
#pragma once
// Seeded random unit vectors and exact cosine ranking for the dense tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace velmora::retrieval::testing {

// Independent normal coordinates scaled to length 1 give directions spread evenly over the sphere.
// The same seed repeats the same rows.
inline std::vector<float> unit_vectors(std::size_t n, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < dim; ++j) {
      out[i * dim + j] = normal(rng);
      s += double(out[i * dim + j]) * out[i * dim + j];
    }
    const float inv = float(1.0 / std::sqrt(s));
    for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] *= inv;
  }
  return out;
}

// Equals the cosine only when both vectors have unit length. b must be at least as long as a.
inline float dot(std::span<const float> a, std::span<const float> b) {
  double s = 0;
  for (std::size_t j = 0; j < a.size(); ++j) s += double(a[j]) * b[j];
  return float(s);
}

// Indices (rows) of the k rows of `data` closest to `q` by exact cosine.
inline std::vector<std::size_t> exact_top(std::span<const float> data, std::size_t dim, std::span<const float> q,
                                          std::size_t k, const std::vector<bool>* allowed = nullptr) {
  const std::size_t n = data.size() / dim;
  std::vector<std::pair<float, std::size_t>> scored;
  for (std::size_t i = 0; i < n; ++i) {
    // A null allowed admits every row; otherwise it needs an entry for each row.
    if (allowed && !(*allowed)[i]) continue;
    scored.emplace_back(dot(data.subspan(i * dim, dim), q), i);
  }
  // partial_sort must not be given a middle past the end: with 3 scored rows and k = 10, k becomes
  // 3.
  k = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(),
                    [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(scored[i].second);
  return out;
}


}  // namespace velmora::retrieval::testing
