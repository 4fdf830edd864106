#pragma once
// The two model interfaces the rest of the daemon uses: sentence embeddings
// and natural-language-inference scores. Implementations are shared,
// thread-safe objects; callers hold them behind shared_ptr and may call them
// from several threads at once. Neither interface logs.
//
// Calls block the calling thread. `stop` lets a caller abandon a call (a
// cancelled task); implementations that do no I/O may ignore it. Overrides
// keep the `= {}` default so calls through the concrete type read the same.
#include <cstddef>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "velmora_ml/ml_error.hpp"

namespace velmora::ml {

// The dimension every embedder reports.
inline constexpr std::size_t kEmbeddingDim = 384;

using Embedding = std::vector<float>;
using EmbedResult = std::expected<std::vector<Embedding>, MlError>;

// Vectors stored back to back, as the dense index takes them: vector i is
// values[offsets[i], offsets[i + 1]). Lengths may differ.
struct EmbeddingRows {
  std::vector<float> values;
  std::vector<std::size_t> offsets{0};

  [[nodiscard]] std::size_t size() const { return offsets.size() - 1; }
  [[nodiscard]] std::span<const float> row(std::size_t i) const {
    return std::span<const float>(values).subspan(offsets[i], offsets[i + 1] - offsets[i]);
  }
  void push_back(std::span<const float> v) {
    values.insert(values.end(), v.begin(), v.end());
    offsets.push_back(values.size());
  }
  [[nodiscard]] static EmbeddingRows from(const std::vector<Embedding>& vectors);
  [[nodiscard]] std::vector<Embedding> split() const;
};
using EmbedRowsResult = std::expected<EmbeddingRows, MlError>;

class Embedder {
 public:
  virtual ~Embedder() = default;

  // One vector per text, in input order, or an MlError.
  [[nodiscard]] virtual EmbedResult embed(const std::vector<std::string>& texts, std::stop_token stop = {}) = 0;
  // Passages to be indexed; `embed` unless an embedder treats them apart.
  [[nodiscard]] virtual EmbedResult embed_documents(const std::vector<std::string>& texts,
                                                    std::stop_token stop = {}) {
    return embed(texts, std::move(stop));
  }
  // `embed_documents` with the vectors back to back; embedders that decode
  // a reply build them in place.
  [[nodiscard]] virtual EmbedRowsResult embed_documents_rows(const std::vector<std::string>& texts,
                                                             std::stop_token stop = {}) {
    auto vectors = embed_documents(texts, std::move(stop));
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    return EmbeddingRows::from(*vectors);
  }
  // Search queries; `embed` unless an embedder treats them apart.
  [[nodiscard]] virtual EmbedResult embed_query(const std::vector<std::string>& texts, std::stop_token stop = {}) {
    return embed(texts, std::move(stop));
  }
  // A constant of the implementation, not checked against returned vectors.
  [[nodiscard]] virtual std::size_t dim() const = 0;
  // What the unified index records as a unit's model; compared byte for byte.
  [[nodiscard]] virtual std::string model_id() const = 0;
};

struct NliPair {
  std::string premise;     // the evidence text
  std::string hypothesis;  // the statement tested against it
  friend bool operator==(const NliPair&, const NliPair&) = default;
};

// Scores and label exactly as the scorer gave them: not normalised, and the
// label is not checked against any set.
struct NliScore {
  float entailment = 0;
  float neutral = 0;
  float contradiction = 0;
  std::string label;
  friend bool operator==(const NliScore&, const NliScore&) = default;
};

using NliResult = std::expected<std::vector<NliScore>, MlError>;

class NliScorer {
 public:
  virtual ~NliScorer() = default;

  // The scorer's list as received: its length is not compared with the
  // number of pairs, callers decide what a mismatch means.
  [[nodiscard]] virtual NliResult score(const std::vector<NliPair>& pairs, std::stop_token stop = {}) = 0;
  [[nodiscard]] virtual std::string model_id() const = 0;
};

}  // namespace velmora::ml
