#pragma once
// The quantiser of the vector index. A vector is scored by its direction:
// it is normalised, turned by a fixed orthogonal transform (so every
// coordinate carries a similar share of the energy, whatever the embedding
// model's outlier dimensions), optionally re-centred by the per-coordinate
// calibration, and each coordinate is coded on an integer level grid chosen
// per vector to best keep the direction. The stored scale `alpha` makes
//   <q, x> ~= base(q) + alpha * <p(q), L(codes)>
// an unbiased estimate of the cosine, and exact for q = x.
//
// Code bytes of one slot ("file layout"):
//   4 bits: per group g of 8 dimensions, 4 bytes; byte t holds dimension
//           8g+t in its low nibble and 8g+4+t in its high nibble.
//   other:  codes packed least significant bit first, dimension after dimension.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::retrieval::internal {

// Lloyd-Max levels of a unit Gaussian for 16 codes, scaled so the outermost is 127.
inline constexpr std::int8_t kLevels4[16] = {-127, -96, -75, -58, -44, -31, -18, -6, 6, 18, 31, 44, 58, 75, 96, 127};

// Per-coordinate calibration as the quantiser uses it: empty, or `dim` long.
// Non-finite or zero scales drop their coordinate (so a damaged file cannot
// turn scores into NaN); `inv_scale` is 1/scale or 0.
struct Calibration {
  std::vector<float> shift, scale, inv_scale;
  [[nodiscard]] bool empty() const { return shift.empty(); }
  [[nodiscard]] static Calibration from_raw(std::span<const float> shift, std::span<const float> scale);
};

// Applies the fixed orthogonal transform of R^dim in place (dim a positive
// multiple of 8). `scratch` holds at least dim floats.
void rotate(std::span<float> x, std::span<float> scratch);

[[nodiscard]] inline std::size_t slot_bytes(std::uint32_t dim, std::uint8_t bits) {
  return static_cast<std::size_t>(dim) / 8 * bits;
}

// Codes `x` (dim floats, finite) into `out` (slot_bytes) and returns alpha.
// A zero vector gets alpha 0, so it scores `base` against every query.
float encode(std::span<const float> x, std::uint8_t bits, const Calibration& cal, std::span<std::uint8_t> out);

// Codes alphas.size() vectors, row after row in `x`, into `codes` (their
// slot_bytes each, one after another) and `alphas`: the same bytes and values
// as `encode` gives for each vector alone, in less time for large batches.
void encode_batch(std::span<const float> x, std::uint8_t bits, const Calibration& cal, std::span<std::uint8_t> codes,
                  std::span<float> alphas);

// The 4-bit form of `encode_batch` in every variant this CPU runs, portable
// one first (for tests: each must agree with `encode` bit for bit).
using BatchCoder = void (*)(std::span<const float> x, const Calibration& cal, std::span<std::uint8_t> codes,
                            std::span<float> alphas);
struct NamedBatchCoder {
  std::string_view name;
  BatchCoder fn;
};
[[nodiscard]] std::vector<NamedBatchCoder> available_batch_coders();

// Level of code `c` for bit widths other than 4: the odd integers 2c - (2^bits - 1).
[[nodiscard]] inline int level_of(unsigned c, std::uint8_t bits) {
  return 2 * static_cast<int>(c) - ((1 << bits) - 1);
}
// Code of dimension `j` in a slot's bytes (bit widths other than 4).
[[nodiscard]] unsigned code_at(const std::uint8_t* slot, std::size_t j, std::uint8_t bits);

// A query made ready for scanning.
struct PreparedQuery {
  float base = 0;  // <rotated query, shift>
  // 4 bits: int8 query, per group 4 bytes for the low and the high nibbles;
  // score = base + alpha * dot * unit, `bias` = 128 * sum of all int8 values.
  std::vector<std::int8_t> lo, hi;
  float unit = 0;
  std::int32_t bias = 0;
  // Other widths: the float query p.
  std::vector<float> p;
};
[[nodiscard]] PreparedQuery prepare_query(std::span<const float> q, std::uint8_t bits, const Calibration& cal);

}  // namespace velmora::retrieval::internal
