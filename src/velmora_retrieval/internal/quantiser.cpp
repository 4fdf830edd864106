#include "velmora_retrieval/internal/quantiser.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora::retrieval::internal {
namespace {

// Level units per standard deviation of a coordinate in the 4-bit table.
constexpr double kLevelsPerSigma = 46.476;
// Relative grid sizes tried per vector; the best keeps the most of its
// direction. A finer or wider set measured no better recall.
constexpr double kGridSteps4[] = {0.88, 0.94, 1.00, 1.06, 1.12};

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void fwht(float* x, std::size_t n) {
  for (std::size_t h = 1; h < n; h *= 2) {
    for (std::size_t i = 0; i < n; i += 2 * h) {
      for (std::size_t j = i; j < i + h; ++j) {
        float a = x[j], b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }
}

// Thresholds between neighbouring 4-bit levels.
struct Thresholds4 {
  float t[15];
  constexpr Thresholds4() : t{} {
    for (int i = 0; i < 15; ++i) t[i] = (kLevels4[i] + kLevels4[i + 1]) / 2.0f;
  }
};
constexpr Thresholds4 kThresholds4;

// Differences between neighbouring 4-bit levels.
struct LevelSteps4 {
  float t[15];
  constexpr LevelSteps4() : t{} {
    for (int i = 0; i < 15; ++i) t[i] = static_cast<float>(kLevels4[i + 1] - kLevels4[i]);
  }
};
constexpr LevelSteps4 kLevelSteps4;

void pack4(const std::uint8_t* codes, std::size_t dim, std::uint8_t* out) {
  for (std::size_t g = 0; g < dim / 8; ++g)
    for (std::size_t t = 0; t < 4; ++t)
      out[4 * g + t] = static_cast<std::uint8_t>(codes[8 * g + t] | (codes[8 * g + 4 + t] << 4));
}

void pack_bits(const std::uint8_t* codes, std::size_t dim, std::uint8_t bits, std::uint8_t* out) {
  std::memset(out, 0, dim / 8 * bits);
  std::size_t bit = 0;
  for (std::size_t j = 0; j < dim; ++j, bit += bits) {
    unsigned c = codes[j];
    for (unsigned b = 0; b < bits; ++b)
      if (c >> b & 1u) out[(bit + b) / 8] |= static_cast<std::uint8_t>(1u << ((bit + b) % 8));
  }
}

// Normalises and rotates `x` into `y`; false for a zero vector.
bool to_quantiser_space(std::span<const float> x, std::vector<float>& y,
                        std::vector<float>& scratch) {
  const std::size_t dim = x.size();
  double n2 = 0;
  for (float v : x) n2 += static_cast<double>(v) * v;
  y.resize(dim);
  scratch.resize(dim);
  if (n2 == 0) return false;
  const float inv = static_cast<float>(1.0 / std::sqrt(n2));
  for (std::size_t j = 0; j < dim; ++j) y[j] = x[j] * inv;
  rotate(y, scratch);
  return true;
}

}  // namespace

Calibration Calibration::from_raw(std::span<const float> shift, std::span<const float> scale) {
  Calibration c;
  if (shift.empty()) return c;
  c.shift.resize(shift.size());
  c.scale.resize(shift.size());
  c.inv_scale.resize(shift.size());
  for (std::size_t j = 0; j < shift.size(); ++j) {
    bool ok = std::isfinite(shift[j]) && std::isfinite(scale[j]) && scale[j] != 0 && std::isfinite(1.0f / scale[j]);
    c.shift[j] = ok ? shift[j] : 0.0f;
    c.scale[j] = ok ? scale[j] : 0.0f;
    c.inv_scale[j] = ok ? 1.0f / scale[j] : 0.0f;
  }
  return c;
}

void rotate(std::span<float> x, std::span<float> scratch) {
  const std::size_t dim = x.size();
  const std::size_t block = dim & (~dim + 1);  // largest power of two dividing dim
  const std::size_t nb = dim / block;
  const float norm = static_cast<float>(1.0 / std::sqrt(static_cast<double>(block)));
  for (std::uint64_t round = 0; round < 2; ++round) {
    // Fixed random signs: the transform must be the same in every process.
    std::uint64_t state = 0x7456494d0000ULL ^ (round << 40) ^ dim;
    for (std::size_t j = 0; j < dim; j += 64) {
      std::uint64_t bits = splitmix(state);
      for (std::size_t i = j; i < std::min(dim, j + 64); ++i)
        if (bits >> (i - j) & 1u) x[i] = -x[i];
    }
    for (std::size_t b = 0; b < nb; ++b) fwht(x.data() + b * block, block);
    for (float& v : x) v *= norm;
    if (nb > 1) {
      // Transpose blocks x offsets so the next round mixes across blocks.
      for (std::size_t b = 0; b < nb; ++b)
        for (std::size_t i = 0; i < block; ++i) scratch[i * nb + b] = x[b * block + i];
      std::copy_n(scratch.begin(), dim, x.begin());
    }
  }
}

unsigned code_at(const std::uint8_t* slot, std::size_t j, std::uint8_t bits) {
  std::size_t bit = j * bits;
  unsigned c = 0;
  for (unsigned b = 0; b < bits; ++b, ++bit) c |= static_cast<unsigned>(slot[bit / 8] >> (bit % 8) & 1u) << b;
  return c;
}

float encode(std::span<const float> x, std::uint8_t bits, const Calibration& cal, std::span<std::uint8_t> out) {
  const std::size_t dim = x.size();
  thread_local std::vector<float> tl_y, tl_scratch;
  thread_local std::vector<std::uint8_t> tl_codes, tl_best;
  auto& y = tl_y;
  auto& scratch = tl_scratch;
  auto& codes = tl_codes;
  auto& best = tl_best;
  codes.assign(dim, 0);
  best.assign(dim, static_cast<std::uint8_t>(bits == 4 ? 8 : (1u << (bits - 1))));
  float alpha = 0;
  if (to_quantiser_space(x, y, scratch)) {
    if (!cal.empty())
      for (std::size_t j = 0; j < dim; ++j) y[j] = (y[j] - cal.shift[j]) * cal.inv_scale[j];
    double n2 = 0;
    for (float v : y) n2 += static_cast<double>(v) * v;
    if (n2 > 0) {
      const double sigma = std::sqrt(n2 / static_cast<double>(dim));
      double best_fit = -1, best_dot = 0;
      auto try_grid = [&](double g, auto&& code_of, auto&& level) {
        const float inv_g = static_cast<float>(1.0 / g);
        double dot = 0, ll = 0;
        for (std::size_t j = 0; j < dim; ++j) {
          unsigned c = code_of(y[j] * inv_g);
          codes[j] = static_cast<std::uint8_t>(c);
          double l = level(c);
          dot += y[j] * l;
          ll += l * l;
        }
        // Maximising dot^2 / |L|^2 maximises the cosine between y and L.
        double fit = dot > 0 ? dot * dot / ll : 0;
        if (fit > best_fit) {
          best_fit = fit;
          best_dot = dot;
          best = codes;
        }
      };
      if (bits == 4) {
        // Code and level both follow from the threshold compares, which keeps
        // the loop free of table lookups so it vectorises.
        for (double step : kGridSteps4) {
          const float inv_g = static_cast<float>(kLevelsPerSigma / (sigma * step));
          float dot = 0, ll = 0;
          const float* yv = y.data();
          std::uint8_t* cv = codes.data();
#pragma omp simd reduction(+ : dot, ll)
          for (std::size_t j = 0; j < dim; ++j) {
            const float v = yv[j] * inv_g;
            std::uint8_t c = 0;
            float l = kLevels4[0];
            for (int i = 0; i < 15; ++i) {
              const bool up = v > kThresholds4.t[i];
              c = static_cast<std::uint8_t>(c + (up ? 1 : 0));
              l += up ? kLevelSteps4.t[i] : 0.0f;
            }
            cv[j] = c;
            dot += yv[j] * l;
            ll += l * l;
          }
          const double fit = dot > 0 ? double(dot) * dot / ll : 0;
          if (fit > best_fit) {
            best_fit = fit;
            best.swap(codes);
          }
        }
        best_dot = 0;
        for (std::size_t j = 0; j < dim; ++j) best_dot += static_cast<double>(y[j]) * kLevels4[best[j]];
      } else {
        const int top = (1 << bits) - 1;
        auto code_of = [top](float v) {
          float c = std::nearbyint((v + static_cast<float>(top)) * 0.5f);
          return static_cast<unsigned>(std::clamp(c, 0.0f, static_cast<float>(top)));
        };
        auto level = [bits](unsigned c) { return double(level_of(c, bits)); };
        // The outermost level lands between 0.5 and 5 standard deviations.
        for (int i = 0; i <= 24; ++i) try_grid(sigma * 0.5 * std::pow(10.0, i / 24.0) / top, code_of, level);
      }
      if (best_dot > 0) alpha = static_cast<float>(n2 / best_dot);
    }
  }
  if (bits == 4)
    pack4(best.data(), dim, out.data());
  else
    pack_bits(best.data(), dim, bits, out.data());
  return alpha;
}

PreparedQuery prepare_query(std::span<const float> q, std::uint8_t bits, const Calibration& cal) {
  const std::size_t dim = q.size();
  PreparedQuery out;
  std::vector<float> y, scratch;
  if (!to_quantiser_space(q, y, scratch)) std::fill(y.begin(), y.end(), 0.0f);
  if (!cal.empty()) {
    double base = 0;
    for (std::size_t j = 0; j < dim; ++j) {
      base += static_cast<double>(y[j]) * cal.shift[j];
      y[j] *= cal.scale[j];
    }
    out.base = static_cast<float>(base);
  }
  if (bits != 4) {
    out.p = std::move(y);
    out.unit = 1;
    return out;
  }
  float m = 0;
  for (float v : y) m = std::max(m, std::fabs(v));
  const std::size_t groups = dim / 8;
  out.lo.assign(groups * 4, 0);
  out.hi.assign(groups * 4, 0);
  if (m == 0) return out;
  const float qs = 127.0f / m;
  out.unit = m / 127.0f;
  std::int32_t sum = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t t = 0; t < 4; ++t) {
      auto lo = static_cast<std::int8_t>(std::clamp(std::lrint(y[8 * g + t] * qs), -127L, 127L));
      auto hi = static_cast<std::int8_t>(std::clamp(std::lrint(y[8 * g + 4 + t] * qs), -127L, 127L));
      out.lo[4 * g + t] = lo;
      out.hi[4 * g + t] = hi;
      sum += lo + hi;
    }
  }
  out.bias = 128 * sum;
  return out;
}

}  // namespace velmora::retrieval::internal
