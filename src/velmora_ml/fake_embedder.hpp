#pragma once
// Deterministic pseudo-random unit vectors from chained BLAKE3 digests of the
// text: no model, no I/O, the same vector on every machine. Stateless and
// free to create; never fails.
#include <string_view>

#include "velmora_ml/embedder.hpp"

namespace velmora::ml {

class FakeEmbedder final : public Embedder {
 public:
  [[nodiscard]] EmbedResult embed(const std::vector<std::string>& texts, std::stop_token stop = {}) override;
  [[nodiscard]] std::size_t dim() const override { return kEmbeddingDim; }
  [[nodiscard]] std::string model_id() const override { return "fake-embedder"; }

  // The vector of one text (384 components, unit length to float rounding).
  [[nodiscard]] static Embedding embed_one(std::string_view text);
};

}  // namespace velmora::ml
