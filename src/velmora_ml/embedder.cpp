/*
 * Converts between separate vectors and back-to-back rows, keeping order and lengths: `from`
 * reserves both arrays before appending through push_back, and `split` copies the rows out, so its
 * result outlives them.
 */
#include "velmora_ml/embedder.hpp"

namespace velmora::ml {

EmbeddingRows EmbeddingRows::from(const std::vector<Embedding>& vectors) {
  EmbeddingRows rows;
  std::size_t total = 0;
  for (const auto& v : vectors) total += v.size();
  rows.values.reserve(total);
  rows.offsets.reserve(vectors.size() + 1);
  for (const auto& v : vectors) rows.push_back(v);
  return rows;
}

std::vector<Embedding> EmbeddingRows::split() const {
  std::vector<Embedding> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    const auto r = row(i);
    out.emplace_back(r.begin(), r.end());
  }
  return out;
}

}  // namespace velmora::ml
