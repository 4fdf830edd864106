#pragma once
// The encoder's non-GEMM arithmetic, one row or one attention block per call.
// Every function has an AVX2+FMA build chosen at run time on CPUs that have
// it, and a baseline build for the rest. Pure functions of their arguments.
#include <cstddef>

namespace velmora::ml::bge::kernels {

// x = LayerNorm(x + r + bias) * gamma + beta over one row of n values;
// `r` and `bias` may be null.
void add_layer_norm(float* x, const float* r, const float* bias, const float* gamma, const float* beta,
                    std::size_t n, float eps);

// y = gelu(y + bias) over one row of n values, with the exact (erf) GELU.
void bias_gelu(float* y, const float* bias, std::size_t n);

// Scaled dot-product attention of one head: for each query row,
// out = softmax(scale * q . k^T) v over the n_keys key rows. Rows are read
// and written with their strides (in floats).
struct AttentionBlock {
  const float* q = nullptr;
  std::size_t q_stride = 0;
  std::size_t n_queries = 0;
  const float* k = nullptr;
  const float* v = nullptr;
  std::size_t kv_stride = 0;
  std::size_t n_keys = 0;
  float* out = nullptr;
  std::size_t out_stride = 0;
  std::size_t head_dim = 0;
  float scale = 1;
};

// Scratch floats `attention` needs for a block.
[[nodiscard]] std::size_t attention_scratch(std::size_t head_dim, std::size_t n_keys, std::size_t n_queries);

// `scratch` holds at least attention_scratch(head_dim, n_keys, n_queries) floats.
void attention(const AttentionBlock& block, float* scratch);

}  // namespace velmora::ml::bge::kernels
