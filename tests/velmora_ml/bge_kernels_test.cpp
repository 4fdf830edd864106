/*
 * Runs the attention kernel for one head on random queries, keys and values and recomputes each
 * output row with plain loops and a softmax in double. The table of sizes decides which kernel
 * paths are reached, so a new tile or panel width needs rows on both sides of its edge.
 */
#include "velmora_ml/bge/internal/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace velmora::ml::bge::kernels {
namespace {

// Every head size has its own register tiling, and query counts that are not
// a multiple of the tile take the narrower paths; key counts off the panel
// width leave padding that must not count.
TEST(BgeKernels, AttentionMatchesADoubleSoftmaxForEveryHeadSizeAndTileEdge) {
  struct Row {
    std::size_t head_dim, queries, keys;
  };
  // Key counts of 15, 16 and 17 lie around one edge, and single queries or keys cover the smallest
  // blocks.
  const Row rows[] = {{16, 1, 1},   {16, 7, 33},  {32, 1, 15},  {32, 4, 16},  {32, 9, 130}, {32, 6, 17},
                      {64, 5, 40},  {24, 3, 9},   {8, 2, 3},    {32, 13, 64}, {32, 25, 1},  {64, 7, 31},
                      {16, 25, 70}, {32, 128, 512}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-1, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE("head " + std::to_string(row.head_dim) + " queries " + std::to_string(row.queries) + " keys " +
                 std::to_string(row.keys));
    // For a head of 16 the stride is 49, so 33 floats per output row must keep their marker.
    const std::size_t stride = row.head_dim * 3 + 1;  // heads live side by side in wider rows
    std::vector<float> q(row.queries * stride), k(row.keys * stride), v(row.keys * stride);
    for (auto* m : {&q, &k, &v})
      for (float& x : *m) x = d(rng) * 2;
    std::vector<float> out(row.queries * stride, 777.0f);
    AttentionBlock b;
    b.q = q.data();
    b.q_stride = stride;
    b.n_queries = row.queries;
    b.k = k.data();
    b.v = v.data();
    b.kv_stride = stride;
    b.n_keys = row.keys;
    b.out = out.data();
    b.out_stride = stride;
    b.head_dim = row.head_dim;
    b.scale = 0.7f;
    // The scratch size depends on all three dimensions, so it is asked for anew with each row.
    std::vector<float> scratch(attention_scratch(row.head_dim, row.keys, row.queries));
    attention(b, scratch.data());
    for (std::size_t i = 0; i < row.queries; ++i) {
      std::vector<double> w(row.keys);
      double top = -INFINITY, sum = 0;
      for (std::size_t j = 0; j < row.keys; ++j) {
        double s = 0;
        for (std::size_t c = 0; c < row.head_dim; ++c)
          s += static_cast<double>(q[i * stride + c]) * k[j * stride + c];
        w[j] = s * 0.7;
        top = std::max(top, w[j]);
      }
      // Replaces each score by its weight and adds it up in one step. Taking off the top score
      // first keeps exp at 1 or below.
      for (double& x : w) sum += x = std::exp(x - top);
      for (std::size_t c = 0; c < stride; ++c) {
        // Columns past the head belong to its neighbours, so a single stray write is an error.
        if (c >= row.head_dim) {
          ASSERT_EQ(out[i * stride + c], 777.0f) << "query " << i << " wrote past its head at " << c;
          continue;
        }
        double want = 0;
        for (std::size_t j = 0; j < row.keys; ++j) want += w[j] / sum * v[j * stride + c];
        ASSERT_NEAR(out[i * stride + c], want, 1e-5) << "query " << i << " component " << c;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::ml::bge::kernels
