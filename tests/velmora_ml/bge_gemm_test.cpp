#include "velmora_ml/bge/internal/gemm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace velmora::ml::bge::gemm {
namespace {

struct Shape {
  std::size_t m, out, in;
  bool bias;
  // Columns computed, in panels from the first: [first * panel, last); last 0 means out.
  std::size_t first_panel, last;
  std::size_t x_pad, y_pad;  // extra floats per row of x and y
};

std::vector<float> random_values(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(BgeGemm, MatchesADoubleProductOverEdgesSlicesAndStrides) {
  const Shape shapes[] = {
      {1, 1, 1, false, 0, 0, 0, 0},       // one value
      {1, 384, 384, true, 0, 0, 0, 0},    // one token
      {5, 40, 7, true, 0, 0, 0, 0},       // ragged rows and a ragged last panel
      {13, 64, 300, false, 0, 0, 3, 5},   // depth past one slice, padded rows
      {32, 96, 1536, true, 1, 0, 0, 0},   // the last columns only
      {100, 70, 513, true, 0, 40, 1, 2},  // rows past one pack, a column range ending mid-panel
      {200, 1536, 384, true, 2, 0, 0, 0},
  };
  std::mt19937 rng(7);
  for (const Shape& s : shapes) {
    SCOPED_TRACE("m " + std::to_string(s.m) + " out " + std::to_string(s.out) + " in " + std::to_string(s.in));
    const auto w = random_values(rng, s.out * s.in);
    const auto bias = random_values(rng, s.out);
    const std::size_t ldx = s.in + s.x_pad, ldy = s.out + s.y_pad;
    const auto x = random_values(rng, s.m * ldx);
    const PackedWeights packed(w.data(), s.out, s.in);
    ASSERT_EQ(packed.out(), s.out);
    ASSERT_EQ(packed.in(), s.in);
    const std::size_t c0 = std::min(s.out, s.first_panel * packed.panel());
    const std::size_t c1 = s.last == 0 ? s.out : s.last;
    if (c0 >= c1) continue;
    constexpr float kUntouched = 12345.0f;
    std::vector<float> y(s.m * ldy, kUntouched);
    packed.multiply(x.data(), s.m, ldx, s.bias ? bias.data() : nullptr, c0, c1, y.data(), ldy);
    for (std::size_t r = 0; r < s.m; ++r) {
      for (std::size_t c = 0; c < ldy; ++c) {
        const float got = y[r * ldy + c];
        if (c < c0 || c >= c1) {
          ASSERT_EQ(got, kUntouched) << "row " << r << " column " << c << " lies outside the range";
          continue;
        }
        double want = s.bias ? bias[c] : 0.0, size = std::abs(want);
        for (std::size_t k = 0; k < s.in; ++k) {
          want += static_cast<double>(x[r * ldx + k]) * w[c * s.in + k];
          size += std::abs(static_cast<double>(x[r * ldx + k]) * w[c * s.in + k]);
        }
        ASSERT_NEAR(got, want, 1e-6 * size + 1e-6) << "row " << r << " column " << c;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::ml::bge::gemm
