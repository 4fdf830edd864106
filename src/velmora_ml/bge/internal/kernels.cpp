#include "velmora_ml/bge/internal/kernels.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VELMORA_CLONES
#endif
#define VELMORA_INLINE static inline __attribute__((always_inline))

namespace velmora::ml::bge::kernels {

namespace {

typedef float v8f __attribute__((vector_size(32)));
typedef std::int32_t v8i __attribute__((vector_size(32)));

VELMORA_INLINE v8f load(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
VELMORA_INLINE void store(float* p, v8f v) { std::memcpy(p, &v, sizeof v); }
VELMORA_INLINE v8f splat(float x) { return v8f{} + x; }
VELMORA_INLINE float hsum(v8f v) { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }
VELMORA_INLINE float hmax(v8f v) {
  float m = v[0];
  for (int i = 1; i < 8; ++i) m = v[i] > m ? v[i] : m;
  return m;
}
VELMORA_INLINE v8f vmax(v8f a, v8f b) { return a > b ? a : b; }

// e^x: x = n ln2 + r with |r| <= ln2/2, e^r by its Taylor series to r^7
// (relative error below 1e-8), 2^n from the exponent bits. Inputs are
// clamped to the range where 2^n stays a normal float.
template <typename V, typename VI>
VELMORA_INLINE V vexp_of(V x) {
  const V round_magic = V{} + 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const V lo = V{} - 87.0f, hi = V{} + 88.0f;
  x = x > lo ? x : lo;
  x = x < hi ? x : hi;
  V t = x * 1.44269504088896341f + round_magic;
  V n = t - round_magic;
  VI ni = reinterpret_cast<VI>(t) - reinterpret_cast<VI>(round_magic);
  V r = x - n * 0.693145751953125f - n * 1.428606765330187e-06f;
  V p = V{} + 1.0f / 5040;
  p = p * r + 1.0f / 720;
  p = p * r + 1.0f / 120;
  p = p * r + 1.0f / 24;
  p = p * r + 1.0f / 6;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  VI bits = (ni + 127) << 23;
  return p * reinterpret_cast<V>(bits);
}
VELMORA_INLINE v8f vexp(v8f x) { return vexp_of<v8f, v8i>(x); }

// The exact GELU, x/2 (1 + erf(x/sqrt 2)), with erf by the rational
// approximation 7.1.26 of Abramowitz and Stegun (absolute error < 1.5e-7).
VELMORA_INLINE v8f vgelu(v8f x) {
  v8f z = x * 0.70710678118654752f;
  v8i sign = reinterpret_cast<v8i>(z) & INT32_MIN;
  v8f a = reinterpret_cast<v8f>(reinterpret_cast<v8i>(z) & INT32_MAX);
  v8f t = 1.0f / (1.0f + 0.3275911f * a);
  v8f poly = splat(1.061405429f);
  poly = poly * t - 1.453152027f;
  poly = poly * t + 1.421413741f;
  poly = poly * t - 0.284496736f;
  poly = poly * t + 0.254829592f;
  poly = poly * t;
  v8f erf_abs = 1.0f - poly * vexp(-(a * a));
  v8f erf = reinterpret_cast<v8f>(reinterpret_cast<v8i>(erf_abs) | sign);
  return 0.5f * x * (1.0f + erf);
}

float scalar_gelu(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

constexpr std::size_t kKeyTile = 16;
constexpr std::size_t kRowTile = 4;

std::size_t round_up(std::size_t n, std::size_t m) { return (n + m - 1) / m * m; }

// scores[r][j] = q[r] . kt[:, j] for R rows over the padded key count.
template <int R>
VELMORA_INLINE void qk_tile(const float* qs, std::size_t d, const float* kt, std::size_t ld, std::size_t lp,
                            float* scores) {
  for (std::size_t j = 0; j < lp; j += kKeyTile) {
    v8f acc0[R], acc1[R];
    for (int r = 0; r < R; ++r) acc0[r] = acc1[r] = v8f{};
    const float* col = kt + j;
    for (std::size_t c = 0; c < d; ++c, col += ld) {
      v8f k0 = load(col), k1 = load(col + 8);
      for (int r = 0; r < R; ++r) {
        float qv = qs[r * d + c];
        acc0[r] += qv * k0;
        acc1[r] += qv * k1;
      }
    }
    for (int r = 0; r < R; ++r) {
      store(scores + r * lp + j, acc0[r]);
      store(scores + r * lp + j + 8, acc1[r]);
    }
  }
}

// Softmax of one score row in place over its first n entries; the padded
// tail becomes 0. Returns the sum of the exponentials (the caller divides).
VELMORA_INLINE float softmax_row(float* s, std::size_t n, std::size_t lp) {
  for (std::size_t j = n; j < lp; ++j) s[j] = -INFINITY;
  v8f m = load(s);
  for (std::size_t j = 8; j < lp; j += 8) m = vmax(m, load(s + j));
  float mx = hmax(m);
  v8f sum{};
  for (std::size_t j = 0; j < lp; j += 8) {
    v8f e = vexp(load(s + j) - mx);
    // The clamp in vexp keeps exp(-inf) tiny, not zero: zero the padding.
    if (j + 8 > n)
      for (std::size_t t = 0; t < 8; ++t)
        if (j + t >= n) e[t] = 0;
    store(s + j, e);
    sum += e;
  }
  return hsum(sum);
}

// out[r] = sum_j p[r][j] v[j] / sums[r] for R rows and head size D.
template <int R, int D>
VELMORA_INLINE void pv_tile(const float* p, std::size_t lp, const float* v, std::size_t kv_stride, std::size_t n,
                            const float* inv, float* out, std::size_t out_stride) {
  constexpr int C = D / 8;
  v8f acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = v8f{};
  for (std::size_t j = 0; j < n; ++j) {
    const float* vr = v + j * kv_stride;
    v8f vv[C];
    for (int c = 0; c < C; ++c) vv[c] = load(vr + 8 * c);
    for (int r = 0; r < R; ++r) {
      float w = p[r * lp + j];
      for (int c = 0; c < C; ++c) acc[r][c] += w * vv[c];
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) store(out + r * out_stride + 8 * c, acc[r][c] * inv[r]);
}

bool detect_wide_registers() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

bool wide_registers() {
  static const bool wide = detect_wide_registers();
  return wide;
}

template <int D>
VELMORA_INLINE void pv_rows(int rows, const float* p, std::size_t lp, const float* v, std::size_t kv_stride,
                            std::size_t n, const float* inv, float* out, std::size_t out_stride) {
  // Keep the accumulators within the vector registers: 16 of them, or 32
  // with AVX-512, where each value row then serves twice the query rows.
  constexpr int kPair = D <= 16 ? 4 : D <= 32 ? 2 : 1;
  int r = 0;
  if constexpr (D == 32) {
    if (wide_registers())
      for (; r + 4 <= rows; r += 4)
        pv_tile<4, D>(p + r * lp, lp, v, kv_stride, n, inv + r, out + r * out_stride, out_stride);
  }
  for (; r + kPair <= rows; r += kPair)
    pv_tile<kPair, D>(p + r * lp, lp, v, kv_stride, n, inv + r, out + r * out_stride, out_stride);
  for (; r < rows; ++r) pv_tile<1, D>(p + r * lp, lp, v, kv_stride, n, inv + r, out + r * out_stride, out_stride);
}

VELMORA_INLINE void pv_generic(int rows, const float* p, std::size_t lp, const float* v, std::size_t kv_stride,
                               std::size_t n, std::size_t d, const float* inv, float* out, std::size_t out_stride) {
  for (int r = 0; r < rows; ++r) {
    float* o = out + r * out_stride;
    for (std::size_t c = 0; c < d; ++c) o[c] = 0;
    for (std::size_t j = 0; j < n; ++j) {
      float w = p[r * lp + j];
      const float* vr = v + j * kv_stride;
      for (std::size_t c = 0; c < d; ++c) o[c] += w * vr[c];
    }
    for (std::size_t c = 0; c < d; ++c) o[c] *= inv[r];
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_WIDE_ATTENTION 1
typedef float v16f __attribute__((vector_size(64)));
typedef std::int32_t v16i __attribute__((vector_size(64)));

VELMORA_INLINE v16f load16(const float* p) {
  v16f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
VELMORA_INLINE void store16(float* p, const v16f& v) { std::memcpy(p, &v, sizeof v); }

// Keys per panel of the packed keys: two 16-float vectors.
constexpr std::size_t kWidePanel = 32;

// scores[r][j] = q[r] . k[j] for R query rows and the 32 keys of one panel,
// packed [d][32].
template <int R>
VELMORA_INLINE void qk_wide(const float* q, std::size_t q_stride, const float* panel, std::size_t d, float* scores,
                            std::size_t lp) {
  v16f acc[R][2];
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = v16f{};
  for (std::size_t c = 0; c < d; ++c) {
    const v16f k0 = load16(panel + c * kWidePanel), k1 = load16(panel + c * kWidePanel + 16);
    for (int r = 0; r < R; ++r) {
      const v16f a = q[r * q_stride + c] - v16f{};
      acc[r][0] += a * k0;
      acc[r][1] += a * k1;
    }
  }
  for (int r = 0; r < R; ++r) {
    store16(scores + r * lp, acc[r][0]);
    store16(scores + r * lp + 16, acc[r][1]);
  }
}

// out[r] = inv[r] sum_j p[r][j] v[j] for R rows, head size 16 * C.
template <int R, int C>
VELMORA_INLINE void pv_wide(const float* p, std::size_t lp, const float* v, std::size_t kv_stride, std::size_t n,
                            const float* inv, float* out, std::size_t out_stride) {
  v16f acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = v16f{};
  for (std::size_t j = 0; j < n; ++j) {
    const float* vr = v + j * kv_stride;
    v16f vv[C];
    for (int c = 0; c < C; ++c) vv[c] = load16(vr + 16 * c);
    for (int r = 0; r < R; ++r) {
      const v16f w = p[r * lp + j] - v16f{};
      for (int c = 0; c < C; ++c) acc[r][c] += w * vv[c];
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) store16(out + r * out_stride + 16 * c, acc[r][c] * inv[r]);
}

// Calls fn.template operator()<K>() for K = rows, one of 1 .. sizeof...(I).
template <typename Fn, std::size_t... I>
VELMORA_INLINE void with_rows(std::size_t rows, std::index_sequence<I...>, Fn&& fn) {
  (void)((rows == I + 1 ? (fn.template operator()<static_cast<int>(I) + 1>(), true) : false) || ...);
}

template <int C>
VELMORA_INLINE void pv_wide_rows(std::size_t rows, const float* p, std::size_t lp, const float* v,
                                 std::size_t kv_stride, std::size_t n, const float* inv, float* out,
                                 std::size_t out_stride) {
  // 24 of the 32 registers accumulate; the last rows take one tile of their own height.
  constexpr int R = 24 / C;
  for (std::size_t r = 0; r < rows; r += R)
    with_rows(std::min<std::size_t>(R, rows - r), std::make_index_sequence<R>{}, [&]<int K>() {
      pv_wide<K, C>(p + r * lp, lp, v, kv_stride, n, inv + r, out + r * out_stride, out_stride);
    });
}

// Softmax of scale * s over the first n entries of a row, in place; the
// entries up to lp become 0. Returns the sum of the exponentials.
VELMORA_INLINE float softmax_scaled(float* s, std::size_t n, std::size_t lp, float scale) {
  for (std::size_t j = n; j < lp; ++j) s[j] = -INFINITY;
  v16f m = load16(s);
  for (std::size_t j = 16; j < lp; j += 16) {
    const v16f x = load16(s + j);
    m = m > x ? m : x;
  }
  float mx = m[0];
  for (int i = 1; i < 16; ++i) mx = m[i] > mx ? m[i] : mx;
  v16f sum{};
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const v16f e = vexp_of<v16f, v16i>((load16(s + j) - mx) * scale);
    store16(s + j, e);
    sum += e;
  }
  if (j < n) {
    // The clamp in vexp keeps exp(-inf) tiny, not zero: zero the padding.
    v16f e = vexp_of<v16f, v16i>((load16(s + j) - mx) * scale);
    for (std::size_t t = 0; t < 16; ++t)
      if (j + t >= n) e[t] = 0;
    store16(s + j, e);
    sum += e;
    j += 16;
  }
  for (; j < lp; ++j) s[j] = 0;
  float total = 0;
  for (int i = 0; i < 16; ++i) total += sum[i];
  return total;
}

// The attention of one block with 512-bit registers, for head sizes 16, 32
// and 64: keys packed into panels of 32, each panel scored against all the
// query rows while it stays in L1; values read in place.
__attribute__((target("arch=x86-64-v4"))) void attention_wide(const AttentionBlock& b, float* scratch) {
  const std::size_t d = b.head_dim, n = b.n_keys, nq = b.n_queries;
  const std::size_t panels = (n + kWidePanel - 1) / kWidePanel, lp = panels * kWidePanel;
  float* kp = scratch;               // [panels][d][32], zero past the keys
  float* scores = kp + panels * d * kWidePanel;  // [nq][lp]
  for (std::size_t j = 0; j < lp; ++j) {
    float* col = kp + j / kWidePanel * d * kWidePanel + j % kWidePanel;
    if (j >= n) {
      for (std::size_t c = 0; c < d; ++c) col[c * kWidePanel] = 0;
      continue;
    }
    const float* key = b.k + j * b.kv_stride;
    for (std::size_t c = 0; c < d; ++c) col[c * kWidePanel] = key[c];
  }
  constexpr int R = 12;
  for (std::size_t p = 0; p < panels; ++p) {
    const float* panel = kp + p * d * kWidePanel;
    for (std::size_t i = 0; i < nq; i += R)
      with_rows(std::min<std::size_t>(R, nq - i), std::make_index_sequence<R>{}, [&]<int K>() {
        qk_wide<K>(b.q + i * b.q_stride, b.q_stride, panel, d, scores + i * lp + p * kWidePanel, lp);
      });
  }
  float* inv = scores + nq * lp;  // [nq]
  for (std::size_t i = 0; i < nq; ++i) inv[i] = 1.0f / softmax_scaled(scores + i * lp, n, lp, b.scale);
  switch (d) {
    case 16: pv_wide_rows<1>(nq, scores, lp, b.v, b.kv_stride, n, inv, b.out, b.out_stride); break;
    case 32: pv_wide_rows<2>(nq, scores, lp, b.v, b.kv_stride, n, inv, b.out, b.out_stride); break;
    default: pv_wide_rows<4>(nq, scores, lp, b.v, b.kv_stride, n, inv, b.out, b.out_stride); break;
  }
}

bool wide_attention(std::size_t head_dim) { return wide_registers() && (head_dim == 16 || head_dim == 32 || head_dim == 64); }
#endif

}  // namespace

// Rows of the transposed keys are kKeyPad floats longer than the keys, so
// their stride is never a power of two: a power-of-two stride maps all of a
// key's scattered components to the same few cache sets.
constexpr std::size_t kKeyPad = 16;

std::size_t attention_scratch(std::size_t head_dim, std::size_t n_keys, std::size_t n_queries) {
  (void)n_queries;  // only the wide path keeps every query row's scores
#ifdef VELMORA_WIDE_ATTENTION
  if (wide_attention(head_dim)) {
    const std::size_t lp = round_up(n_keys == 0 ? 1 : n_keys, kWidePanel);
    return head_dim * lp + n_queries * lp + n_queries;
  }
#endif
  std::size_t lp = round_up(n_keys == 0 ? 1 : n_keys, kKeyTile);
  return head_dim * (lp + kKeyPad) + kRowTile * lp + kRowTile * head_dim;
}

VELMORA_CLONES
void attention(const AttentionBlock& b, float* scratch) {
#ifdef VELMORA_WIDE_ATTENTION
  if (wide_attention(b.head_dim)) {
    attention_wide(b, scratch);
    return;
  }
#endif
  const std::size_t d = b.head_dim, n = b.n_keys;
  const std::size_t lp = round_up(n == 0 ? 1 : n, kKeyTile);
  const std::size_t ld = lp + kKeyPad;
  float* kt = scratch;                 // [d][ld], keys transposed, zero padded
  float* scores = kt + d * ld;         // [kRowTile][lp]
  float* qs = scores + kRowTile * lp;  // [kRowTile][d], scaled queries
  // Key rows are read whole (one cache line or two each) and scattered into
  // the columns; reading down a column instead touches a new line per key.
  for (std::size_t j = 0; j < n; ++j) {
    const float* key = b.k + j * b.kv_stride;
    for (std::size_t c = 0; c < d; ++c) kt[c * ld + j] = key[c];
  }
  for (std::size_t c = 0; c < d; ++c)
    for (std::size_t j = n; j < lp; ++j) kt[c * ld + j] = 0;
  for (std::size_t i0 = 0; i0 < b.n_queries; i0 += kRowTile) {
    int rows = static_cast<int>(b.n_queries - i0 < kRowTile ? b.n_queries - i0 : kRowTile);
    for (int r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < d; ++c) qs[r * d + c] = b.q[(i0 + r) * b.q_stride + c] * b.scale;
    switch (rows) {
      case 4: qk_tile<4>(qs, d, kt, ld, lp, scores); break;
      case 3: qk_tile<3>(qs, d, kt, ld, lp, scores); break;
      case 2: qk_tile<2>(qs, d, kt, ld, lp, scores); break;
      default: qk_tile<1>(qs, d, kt, ld, lp, scores); break;
    }
    float inv[kRowTile];
    for (int r = 0; r < rows; ++r) inv[r] = 1.0f / softmax_row(scores + r * lp, n, lp);
    float* out = b.out + i0 * b.out_stride;
    switch (d) {
      case 16: pv_rows<16>(rows, scores, lp, b.v, b.kv_stride, n, inv, out, b.out_stride); break;
      case 32: pv_rows<32>(rows, scores, lp, b.v, b.kv_stride, n, inv, out, b.out_stride); break;
      case 64: pv_rows<64>(rows, scores, lp, b.v, b.kv_stride, n, inv, out, b.out_stride); break;
      default: pv_generic(rows, scores, lp, b.v, b.kv_stride, n, d, inv, out, b.out_stride); break;
    }
  }
}

VELMORA_CLONES
void add_layer_norm(float* x, const float* r, const float* bias, const float* gamma, const float* beta,
                    std::size_t n, float eps) {
  std::size_t i = 0;
  v8f vs{};
  float s = 0;
  for (; i + 8 <= n; i += 8) {
    v8f v = load(x + i);
    if (r) v += load(r + i);
    if (bias) v += load(bias + i);
    store(x + i, v);
    vs += v;
  }
  for (; i < n; ++i) {
    float v = x[i] + (r ? r[i] : 0.0f) + (bias ? bias[i] : 0.0f);
    x[i] = v;
    s += v;
  }
  const float mean = (hsum(vs) + s) / static_cast<float>(n);
  v8f vq{};
  float q = 0;
  for (i = 0; i + 8 <= n; i += 8) {
    v8f c = load(x + i) - mean;
    vq += c * c;
  }
  for (; i < n; ++i) q += (x[i] - mean) * (x[i] - mean);
  const float rstd = 1.0f / std::sqrt((hsum(vq) + q) / static_cast<float>(n) + eps);
  for (i = 0; i + 8 <= n; i += 8) store(x + i, (load(x + i) - mean) * rstd * load(gamma + i) + load(beta + i));
  for (; i < n; ++i) x[i] = (x[i] - mean) * rstd * gamma[i] + beta[i];
}

VELMORA_CLONES
void bias_gelu(float* y, const float* bias, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) store(y + i, vgelu(load(y + i) + load(bias + i)));
  for (; i < n; ++i) y[i] = scalar_gelu(y[i] + bias[i]);
}

}  // namespace velmora::ml::bge::kernels
