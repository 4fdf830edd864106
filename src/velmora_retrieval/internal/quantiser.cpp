#include "velmora_retrieval/internal/quantiser.hpp"

#include <algorithm>
#include <bit>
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

// Code and level of a scaled coordinate: the code counts the thresholds below
// `v`. Code and level both follow from the compares, which keeps the loop
// free of table lookups so it vectorises.
[[gnu::always_inline]] inline float code4(float v, std::uint8_t& code) {
  std::uint8_t c = 0;
  float l = kLevels4[0];
  for (int i = 0; i < 15; ++i) {
    const bool up = v > kThresholds4.t[i];
    c = static_cast<std::uint8_t>(c + (up ? 1 : 0));
    l += up ? kLevelSteps4.t[i] : 0.0f;
  }
  code = c;
  return l;
}

// The level alone, for loops that keep levels and find codes later.
[[gnu::always_inline]] inline float level4(float v) {
  float l = kLevels4[0];
  for (int i = 0; i < 15; ++i) l += v > kThresholds4.t[i] ? kLevelSteps4.t[i] : 0.0f;
  return l;
}

// The grid fit's sums run in a fixed order, so the chosen grid (and so the
// codes) never depends on how a compiler vectorises: dimension j goes to
// partial sum j mod 16 while whole runs of 16 last, the rest to sum 0, and
// the partial sums are then added in order.
constexpr std::size_t kSumLanes = 16;
[[gnu::always_inline]] inline float sum_lanes(const float* part) {
  float s = 0;
  for (std::size_t k = 0; k < kSumLanes; ++k) s += part[k];
  return s;
}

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

// Batches of 4-bit vectors are coded kTile at a time, transposed so that
// lane v of every row is vector v: each step below is then one plain loop over
// the lanes, which vectorises at any SIMD width, and every vector sees exactly
// the operations of `encode` in the same order (the sequential sums stay
// sequential per lane), so the codes and scales are the same bit for bit.
constexpr std::size_t kTile = 16;

// Code of each 4-bit level, indexed by level + 127.
struct CodeOfLevel4 {
  std::uint8_t c[255];
  constexpr CodeOfLevel4() : c{} {
    for (int i = 0; i < 16; ++i) c[kLevels4[i] + 127] = static_cast<std::uint8_t>(i);
  }
  constexpr std::uint8_t operator[](int i) const { return c[i]; }
};
constexpr CodeOfLevel4 kCodeOfLevel4;

struct TileScratch {
  std::vector<float> y, t, cur, best;  // coordinates; levels of this grid and of the best so far
  void size_for(std::size_t dim) {
    y.resize(dim * kTile);
    t.resize(dim * kTile);
    cur.resize(dim * kTile);
    best.resize(dim * kTile);
  }
};

// `rotate` on every lane: the same sign flips, butterflies and block
// transposes, applied to whole rows.
[[gnu::always_inline]] inline void rotate_tile(float* y, float* t, std::size_t dim) {
  const std::size_t block = dim & (~dim + 1);
  const std::size_t nb = dim / block;
  const float norm = static_cast<float>(1.0 / std::sqrt(static_cast<double>(block)));
  for (std::uint64_t round = 0; round < 2; ++round) {
    std::uint64_t state = 0x7456494d0000ULL ^ (round << 40) ^ dim;
    for (std::size_t j = 0; j < dim; j += 64) {
      const std::uint64_t bits = splitmix(state);
      for (std::size_t i = j; i < std::min(dim, j + 64); ++i) {
        const std::uint32_t flip = static_cast<std::uint32_t>(bits >> (i - j) & 1u) << 31;
        float* row = y + i * kTile;
        for (std::size_t v = 0; v < kTile; ++v)
          row[v] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(row[v]) ^ flip);
      }
    }
    for (std::size_t b = 0; b < nb; ++b) {
      float* x = y + b * block * kTile;
      for (std::size_t h = 1; h < block; h *= 2)
        for (std::size_t i = 0; i < block; i += 2 * h)
          for (std::size_t j = i; j < i + h; ++j) {
            float* ra = x + j * kTile;
            float* rb = x + (j + h) * kTile;
            for (std::size_t v = 0; v < kTile; ++v) {
              const float a = ra[v], c = rb[v];
              ra[v] = a + c;
              rb[v] = a - c;
            }
          }
    }
    for (std::size_t i = 0; i < dim * kTile; ++i) y[i] *= norm;
    if (nb > 1) {
      for (std::size_t b = 0; b < nb; ++b)
        for (std::size_t i = 0; i < block; ++i)
          std::memcpy(t + (i * nb + b) * kTile, y + (b * block + i) * kTile, kTile * sizeof(float));
      std::memcpy(y, t, dim * kTile * sizeof(float));
    }
  }
}

// Codes vectors x[v * dim ...] for v < nv (at most kTile) into out[v * dim / 2 ...]
// and alpha[v].
[[gnu::always_inline]] inline void encode_tile4(const float* x, std::size_t nv, std::size_t dim, const Calibration& cal,
                                                TileScratch& s, std::uint8_t* out, float* alpha) {
  float* y = s.y.data();
  float* cur = s.cur.data();
  float* best = s.best.data();
  for (std::size_t j = 0; j < dim; ++j)
    for (std::size_t v = 0; v < kTile; ++v) y[j * kTile + v] = v < nv ? x[v * dim + j] : 0.0f;

  double n2[kTile] = {};
  for (std::size_t j = 0; j < dim; ++j)
    for (std::size_t v = 0; v < kTile; ++v) n2[v] += static_cast<double>(y[j * kTile + v]) * y[j * kTile + v];
  float inv[kTile];
  bool live[kTile];
  for (std::size_t v = 0; v < kTile; ++v) {
    live[v] = n2[v] != 0;
    inv[v] = live[v] ? static_cast<float>(1.0 / std::sqrt(n2[v])) : 0.0f;
  }
  for (std::size_t j = 0; j < dim; ++j)
    for (std::size_t v = 0; v < kTile; ++v) y[j * kTile + v] *= inv[v];
  rotate_tile(y, s.t.data(), dim);
  if (!cal.empty())
    for (std::size_t j = 0; j < dim; ++j) {
      const float sh = cal.shift[j], is = cal.inv_scale[j];
      for (std::size_t v = 0; v < kTile; ++v) y[j * kTile + v] = (y[j * kTile + v] - sh) * is;
    }

  double m2[kTile] = {};
  for (std::size_t j = 0; j < dim; ++j)
    for (std::size_t v = 0; v < kTile; ++v) m2[v] += static_cast<double>(y[j * kTile + v]) * y[j * kTile + v];
  double sigma[kTile], best_fit[kTile];
  for (std::size_t v = 0; v < kTile; ++v) {
    live[v] = live[v] && m2[v] > 0;
    sigma[v] = live[v] ? std::sqrt(m2[v] / static_cast<double>(dim)) : 1.0;
    best_fit[v] = -1;
  }

  const std::size_t whole = dim / kSumLanes * kSumLanes;
  for (double step : kGridSteps4) {
    float inv_g[kTile];
    for (std::size_t v = 0; v < kTile; ++v) inv_g[v] = static_cast<float>(kLevelsPerSigma / (sigma[v] * step));
    float dot_part[kSumLanes][kTile] = {}, ll_part[kSumLanes][kTile] = {};
    for (std::size_t j = 0; j < dim; ++j) {
      float* dp = dot_part[j < whole ? j % kSumLanes : 0];
      float* lp = ll_part[j < whole ? j % kSumLanes : 0];
      const float* yr = y + j * kTile;
      float* cr = cur + j * kTile;
      for (std::size_t v = 0; v < kTile; ++v) {
        const float l = level4(yr[v] * inv_g[v]);
        cr[v] = l;
        dp[v] += yr[v] * l;
        lp[v] += l * l;
      }
    }
    bool take[kTile];
    for (std::size_t v = 0; v < kTile; ++v) {
      float dot = 0, ll = 0;
      for (std::size_t k = 0; k < kSumLanes; ++k) {
        dot += dot_part[k][v];
        ll += ll_part[k][v];
      }
      const double fit = dot > 0 ? double(dot) * dot / ll : 0;
      take[v] = fit > best_fit[v];
      if (take[v]) best_fit[v] = fit;
    }
    for (std::size_t j = 0; j < dim; ++j)
      for (std::size_t v = 0; v < kTile; ++v)
        best[j * kTile + v] = take[v] ? cur[j * kTile + v] : best[j * kTile + v];
  }

  double best_dot[kTile] = {};
  for (std::size_t j = 0; j < dim; ++j)
    for (std::size_t v = 0; v < kTile; ++v)
      best_dot[v] += static_cast<double>(y[j * kTile + v]) * best[j * kTile + v];
  const std::size_t sb = dim / 2;
  for (std::size_t v = 0; v < nv; ++v) {
    alpha[v] = live[v] && best_dot[v] > 0 ? static_cast<float>(m2[v] / best_dot[v]) : 0.0f;
    std::uint8_t* o = out + v * sb;
    for (std::size_t g = 0; g < dim / 8; ++g)
      for (std::size_t t = 0; t < 4; ++t) {
        // A vector without direction keeps the middle code, as in `encode`.
        const std::uint8_t lo = live[v] ? kCodeOfLevel4[static_cast<int>(best[(8 * g + t) * kTile + v]) + 127] : 8;
        const std::uint8_t hi = live[v] ? kCodeOfLevel4[static_cast<int>(best[(8 * g + 4 + t) * kTile + v]) + 127] : 8;
        o[4 * g + t] = static_cast<std::uint8_t>(lo | hi << 4);
      }
  }
}

using TileFn = void (*)(const float*, std::size_t, std::size_t, const Calibration&, TileScratch&, std::uint8_t*,
                        float*);

void encode_tile4_base(const float* x, std::size_t nv, std::size_t dim, const Calibration& cal, TileScratch& s,
                       std::uint8_t* out, float* alpha) {
  encode_tile4(x, nv, dim, cal, s, out, alpha);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void encode_tile4_avx2(const float* x, std::size_t nv, std::size_t dim,
                                                       const Calibration& cal, TileScratch& s, std::uint8_t* out,
                                                       float* alpha) {
  encode_tile4(x, nv, dim, cal, s, out, alpha);
}
__attribute__((target("avx512f,avx512bw"))) void encode_tile4_avx512(const float* x, std::size_t nv, std::size_t dim,
                                                                    const Calibration& cal, TileScratch& s,
                                                                    std::uint8_t* out, float* alpha) {
  encode_tile4(x, nv, dim, cal, s, out, alpha);
}
#endif

template <TileFn Fn>
void encode_tiles(std::span<const float> x, const Calibration& cal, std::span<std::uint8_t> codes,
                  std::span<float> alphas) {
  const std::size_t count = alphas.size();
  if (count == 0) return;
  const std::size_t dim = x.size() / count;
  thread_local TileScratch scratch;
  scratch.size_for(dim);
  for (std::size_t i = 0; i < count; i += kTile)
    Fn(x.data() + i * dim, std::min(kTile, count - i), dim, cal, scratch, codes.data() + i * dim / 2,
       alphas.data() + i);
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
      // Flipping the sign bit is the negation, without a branch per coordinate.
      for (std::size_t i = j; i < std::min(dim, j + 64); ++i)
        x[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x[i]) ^
                                    static_cast<std::uint32_t>(bits >> (i - j) & 1u) << 31);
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
        for (double step : kGridSteps4) {
          const float inv_g = static_cast<float>(kLevelsPerSigma / (sigma * step));
          float dot_part[kSumLanes] = {}, ll_part[kSumLanes] = {};
          const float* yv = y.data();
          std::uint8_t* cv = codes.data();
          const std::size_t whole = dim / kSumLanes * kSumLanes;
          for (std::size_t j0 = 0; j0 < whole; j0 += kSumLanes) {
            for (std::size_t k = 0; k < kSumLanes; ++k) {
              const float l = code4(yv[j0 + k] * inv_g, cv[j0 + k]);
              dot_part[k] += yv[j0 + k] * l;
              ll_part[k] += l * l;
            }
          }
          for (std::size_t j = whole; j < dim; ++j) {
            const float l = code4(yv[j] * inv_g, cv[j]);
            dot_part[0] += yv[j] * l;
            ll_part[0] += l * l;
          }
          const float dot = sum_lanes(dot_part), ll = sum_lanes(ll_part);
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

std::vector<NamedBatchCoder> available_batch_coders() {
  std::vector<NamedBatchCoder> out{{"portable", &encode_tiles<&encode_tile4_base>}};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", &encode_tiles<&encode_tile4_avx2>});
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
    out.push_back({"avx512", &encode_tiles<&encode_tile4_avx512>});
#endif
  return out;
}

void encode_batch(std::span<const float> x, std::uint8_t bits, const Calibration& cal, std::span<std::uint8_t> codes,
                  std::span<float> alphas) {
  const std::size_t count = alphas.size();
  if (count == 0) return;
  // A tile costs about as much as a few single vectors, so a few go one by one.
  if (bits != 4 || count < kTile / 4) {
    const std::size_t dim = x.size() / count;
    const std::size_t sb = slot_bytes(static_cast<std::uint32_t>(dim), bits);
    for (std::size_t i = 0; i < count; ++i)
      alphas[i] = encode(x.subspan(i * dim, dim), bits, cal, codes.subspan(i * sb, sb));
    return;
  }
  static const BatchCoder widest = available_batch_coders().back().fn;
  widest(x, cal, codes, alphas);
}

}  // namespace velmora::retrieval::internal

