// The helpers under the vector index whose faults the backend tests would only
// show indirectly: SIMD kernels, the batch quantiser, the id -> slot map, the
// float text.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>

#include "velmora_retrieval/internal/float_text.hpp"
#include "velmora_retrieval/internal/quantiser.hpp"
#include "velmora_retrieval/internal/scan_kernels.hpp"

namespace velmora::retrieval::internal {
namespace {

// Every kernel the CPU runs must give the portable kernel's exact integers,
// including the extreme query bytes and an odd number of groups.
TEST(ScanKernels, AllAgreeWithThePortableKernel) {
  std::mt19937 rng(5);
  for (std::size_t groups : {1u, 5u, 48u}) {
    SCOPED_TRACE(groups);
    const std::size_t n_blocks = 3;
    std::vector<std::uint8_t> blocks(n_blocks * groups * 64);
    for (auto& b : blocks) b = static_cast<std::uint8_t>(rng());
    std::vector<std::int8_t> lo(groups * 4), hi(groups * 4);
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < lo.size(); ++i) {
      lo[i] = static_cast<std::int8_t>(i % 3 == 0 ? -127 : static_cast<int>(rng() % 255) - 127);
      hi[i] = static_cast<std::int8_t>(i % 5 == 0 ? 127 : static_cast<int>(rng() % 255) - 127);
      sum += lo[i] + hi[i];
    }
    QueryNibbles q{lo.data(), hi.data(), groups, 128 * sum};
    auto kernels = available_kernels();
    ASSERT_EQ(kernels.front().name, "portable");
    std::vector<std::int32_t> want(n_blocks * kBlockLanes);
    kernels.front().fn(blocks.data(), n_blocks, q, want.data());
    for (const auto& k : kernels) {
      SCOPED_TRACE(k.name);
      std::vector<std::int32_t> got(n_blocks * kBlockLanes);
      k.fn(blocks.data(), n_blocks, q, got.data());
      EXPECT_EQ(got, want);
    }
  }
}

// Every batch variant codes each vector exactly as `encode` does alone: the
// same code bytes and the same scale bits. The rows mix directions that need
// different grids, outlier coordinates, tiny and zero vectors, a calibration
// and one that drops every coordinate, dimensions that are not a multiple of
// 16, and counts that leave a tile partly filled. A fault in the order of the
// fit's sums shows only in near ties between grids, hence thousands of rows.
TEST(Quantiser, BatchCodersAgreeWithEncodingOneByOne) {
  struct Case {
    const char* name;
    std::size_t dim, count;
    int calibration;  // 0 none, 1 random, 2 every coordinate dropped
  };
  const Case cases[] = {
      {"dim 384", 384, 6001, 0}, {"dim 384 calibrated", 384, 2003, 1}, {"all dropped", 384, 20, 2},
      {"dim 8", 8, 33, 0},       {"dim 24 calibrated", 24, 17, 1},     {"dim 392", 392, 16, 0},
  };
  const auto coders = available_batch_coders();
  ASSERT_EQ(coders.front().name, "portable");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.dim * 31 + c.count);
    std::normal_distribution<float> normal;
    std::vector<float> shift(c.calibration ? c.dim : 0), scale(c.calibration ? c.dim : 0);
    for (std::size_t j = 0; j < shift.size(); ++j) {
      shift[j] = 0.01f * normal(rng);
      scale[j] = c.calibration == 2 ? std::numeric_limits<float>::quiet_NaN() : 0.5f + std::fabs(normal(rng));
    }
    const Calibration cal = Calibration::from_raw(shift, scale);
    std::vector<float> x(c.count * c.dim);
    for (std::size_t i = 0; i < c.count; ++i)
      for (std::size_t j = 0; j < c.dim; ++j) {
        float v = normal(rng);
        if (i % 5 == 1) v *= 100.0f;
        if (i % 5 == 2 && j < 4) v *= 30.0f;
        if (i % 5 == 3) v *= 1e-6f;
        if (i % 7 == 6) v = 0;
        x[i * c.dim + j] = v;
      }
    const std::size_t sb = slot_bytes(static_cast<std::uint32_t>(c.dim), 4);
    std::vector<std::uint8_t> want(c.count * sb);
    std::vector<std::uint32_t> want_alpha(c.count);
    for (std::size_t i = 0; i < c.count; ++i)
      want_alpha[i] = std::bit_cast<std::uint32_t>(encode(std::span<const float>(x).subspan(i * c.dim, c.dim), 4, cal,
                                                          std::span<std::uint8_t>(want).subspan(i * sb, sb)));
    auto check = [&](const char* what, std::span<const std::uint8_t> codes, std::span<const float> alphas) {
      SCOPED_TRACE(what);
      for (std::size_t i = 0; i < c.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(alphas[i]), want_alpha[i]);
        EXPECT_TRUE(std::equal(want.begin() + i * sb, want.begin() + (i + 1) * sb, codes.begin() + i * sb));
      }
    };
    for (const auto& coder : coders) {
      std::vector<std::uint8_t> codes(c.count * sb);
      std::vector<float> alphas(c.count);
      coder.fn(x, cal, codes, alphas);
      check(coder.name.data(), codes, alphas);
    }
    std::vector<std::uint8_t> codes(c.count * sb);
    std::vector<float> alphas(c.count);
    encode_batch(x, 4, cal, codes, alphas);
    check("encode_batch", codes, alphas);
  }
}

TEST(FloatText, ShortestDecimalWithoutExponent) {
  struct Row {
    float v;
    const char* text;
  };
  for (Row r :
       {Row{0.5f, "0.5"}, Row{1.0f, "1"}, Row{-2.25f, "-2.25"}, Row{1e16f, "10000000000000000"},
        Row{1e-7f, "0.0000001"}, Row{0.1f, "0.1"}, Row{0.0f, "0"}, Row{123456.78f, "123456.78"},
        Row{std::numeric_limits<float>::quiet_NaN(), "NaN"}, Row{-std::numeric_limits<float>::infinity(), "-inf"}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(display_f32(r.v), r.text);
  }
}

}  // namespace
}  // namespace velmora::retrieval::internal
