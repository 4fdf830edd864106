#pragma once
// A BERT encoder built from a safetensors file's weights, copied into memory
// of its own (nothing points into the file, so whatever happens to the file
// later cannot reach a running model): embeddings with LayerNorm, post-norm self-attention layers with a GELU
// feed-forward block. It computes the final hidden state of each sequence's
// first token (the classification token), which is all sentence embedding
// needs.
//
// Sequences are packed back to back, so a batch costs what its real tokens
// cost and padding can never leak into a vector. The linear layers' weights
// are packed once, when the model is built, for our own GEMM kernel; its products over the
// whole [tokens, hidden] matrix are cut into tiles for the shared thread
// pool, and attention runs per head and query block on the same pool.
//
// A built model is immutable; `first_token_states` is safe from several
// threads at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_ml/bge/bert_config.hpp"
#include "velmora_ml/bge/internal/gemm.hpp"
#include "velmora_ml/bge/safetensors.hpp"
#include "velmora_ml/bge/tokenizer.hpp"

namespace velmora::ml::bge {

class BertModel {
 public:
  // Reads the tensors of `weights` (names as written by BertModel, with or
  // without a "bert." prefix) after checking that every one exists, is F32
  // and has the shape `config` implies. The error names the first fault,
  // a read that failed included. The model does not refer to `weights`.
  [[nodiscard]] static std::expected<BertModel, std::string> build(const SafeTensors& weights,
                                                                   const BertConfig& config);

  // Bytes of weights the model holds.
  [[nodiscard]] std::size_t weight_bytes() const noexcept;

  [[nodiscard]] const BertConfig& config() const { return config_; }
  [[nodiscard]] std::size_t hidden_size() const { return config_.hidden_size; }

  // The last layer's hidden state of the first token of every sequence, in
  // order, as one row-major [sequences, hidden] matrix. Sequences must not be
  // empty; an id or type id outside the embedding tables, or a sequence longer
  // than the position table, is an error naming it. `threads` caps the
  // threads of the pool used (0: all).
  [[nodiscard]] std::expected<std::vector<float>, std::string> first_token_states(
      std::span<const Encoding> sequences, std::size_t threads = 0) const;

  // Activation buffers kept from one call to the next, so a run of calls
  // does not map, fault in and zero fresh pages each time. One workspace
  // serves one call at a time.
  class Workspace {
   public:
    // At least `n` floats, contents unspecified.
    float* get(std::size_t slot, std::size_t n);

   private:
    struct Buffer {
      std::unique_ptr<float[]> data;
      std::size_t size = 0;
    };
    Buffer buffers_[8];
  };
  [[nodiscard]] std::expected<std::vector<float>, std::string> first_token_states(std::span<const Encoding> sequences,
                                                                                  std::size_t threads,
                                                                                  Workspace& workspace) const;

 private:
  struct Linear {
    gemm::PackedWeights weight;  // [out, in]
    std::vector<float> bias;     // [out]
  };
  struct Norm {
    std::vector<float> gamma, beta;
  };
  struct Layer {
    Linear query, key, value, attn_out, inter, out;
    Norm attn_norm, out_norm;
  };

  BertModel() = default;

  BertConfig config_;
  std::vector<float> word_, position_, token_type_;
  Norm embed_norm_;
  std::vector<Layer> layers_;
};

}  // namespace velmora::ml::bge
