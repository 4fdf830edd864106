#include "velmora_ml/bge/internal/gemm.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_GEMM_X86 1
#endif
#define VELMORA_INLINE static inline __attribute__((always_inline))

namespace velmora::ml::bge::gemm {

namespace {

typedef float v8f __attribute__((vector_size(32)));
typedef float v16f __attribute__((vector_size(64)));

enum Isa { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

template <typename V>
VELMORA_INLINE V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
VELMORA_INLINE void store(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// A register tile of MR rows by two vectors of VL columns, over the whole
// inner dimension. The rows of X come packed as [k][MR] so every step reads
// one contiguous run of them and one contiguous run of the panel.
template <typename V, int VL, int MR>
struct Kernel {
  static constexpr int NR = 2 * VL;
  // Rows of X packed per pass: the pack stays in L2 while every panel of
  // the tile's columns runs over it.
  static constexpr std::size_t MC = static_cast<std::size_t>(MR) * 8;

  // Depth of one pass over a panel: a slice of KC x NR floats (32 KB at
  // the widest) stays in L1 while every row block of the pack runs over it.
  static constexpr std::size_t KC = 256;
  // Panel rows fetched ahead: the first row block streams the panel from
  // memory, and the hardware prefetcher alone falls behind it.
  static constexpr std::size_t kAhead = 8;

  // y (+)= a b over k steps: the first slice of the depth starts from the
  // bias (or zero), later ones from what y holds.
  template <int R>
  VELMORA_INLINE void tile(const float* a, const float* b, std::size_t k, bool first, bool prefetch,
                           const float* bias, float* y, std::size_t ldy, std::size_t nc) {
    V acc[R][2];
    float row[NR];
    const bool full = nc == static_cast<std::size_t>(NR);
    for (int r = 0; r < R; ++r) {
      if (first) {
        acc[r][0] = acc[r][1] = V{};
        if (bias != nullptr && full) acc[r][0] = load<V>(bias), acc[r][1] = load<V>(bias + VL);
        if (bias != nullptr && !full) {
          for (std::size_t c = 0; c < static_cast<std::size_t>(NR); ++c) row[c] = c < nc ? bias[c] : 0.0f;
          acc[r][0] = load<V>(row), acc[r][1] = load<V>(row + VL);
        }
      } else if (full) {
        acc[r][0] = load<V>(y + r * ldy), acc[r][1] = load<V>(y + r * ldy + VL);
      } else {
        for (std::size_t c = 0; c < static_cast<std::size_t>(NR); ++c) row[c] = c < nc ? y[r * ldy + c] : 0.0f;
        acc[r][0] = load<V>(row), acc[r][1] = load<V>(row + VL);
      }
    }
    if (prefetch) {
#pragma GCC unroll 2
      for (std::size_t i = 0; i < k; ++i) {
        __builtin_prefetch(b + kAhead * NR);
        __builtin_prefetch(b + kAhead * NR + 16);
        step<R>(a, b, acc);
        a += MR, b += NR;
      }
    } else {
#pragma GCC unroll 2
      for (std::size_t i = 0; i < k; ++i) {
        step<R>(a, b, acc);
        a += MR, b += NR;
      }
    }
    for (int r = 0; r < R; ++r) {
      if (full) {
        store(y + r * ldy, acc[r][0]);
        store(y + r * ldy + VL, acc[r][1]);
        continue;
      }
      store(row, acc[r][0]);
      store(row + VL, acc[r][1]);
      for (std::size_t c = 0; c < nc; ++c) y[r * ldy + c] = row[c];
    }
  }

  template <int R>
  VELMORA_INLINE void step(const float* a, const float* b, V (&acc)[R][2]) {
    const V b0 = load<V>(b), b1 = load<V>(b + VL);
    for (int r = 0; r < R; ++r) {
      const V ar = a[r] - V{};  // x - 0 is x, even for -0: a plain broadcast
      acc[r][0] += ar * b0;
      acc[r][1] += ar * b1;
    }
  }

  // Every tile height is inlined here, so the whole kernel is built for
  // the instruction set of the function that runs it.
  template <std::size_t... I>
  VELMORA_INLINE void tile_rows(std::size_t rows, std::index_sequence<I...>, const float* a, const float* b,
                                std::size_t k, bool first, bool prefetch, const float* bias, float* y,
                                std::size_t ldy, std::size_t nc) {
    (void)((rows == I + 1 ? (tile<static_cast<int>(I) + 1>(a, b, k, first, prefetch, bias, y, ldy, nc), true)
                          : false) ||
           ...);
  }

  VELMORA_INLINE void run(const float* packed, std::size_t k, const float* x, std::size_t m, std::size_t ldx,
                          const float* bias, std::size_t c0, std::size_t c1, float* y, std::size_t ldy) {
    thread_local std::vector<float> pack;
    const std::size_t blocks_max = (std::min(m, MC) + MR - 1) / MR;
    if (pack.size() < blocks_max * MR * k) pack.resize(blocks_max * MR * k);
    for (std::size_t m0 = 0; m0 < m; m0 += MC) {
      const std::size_t rows = std::min(MC, m - m0), blocks = (rows + MR - 1) / MR;
      for (std::size_t blk = 0; blk < blocks; ++blk) {
        float* dst = pack.data() + blk * MR * k;
        const std::size_t valid = std::min<std::size_t>(MR, rows - blk * MR);
        for (std::size_t r = 0; r < valid; ++r) {
          const float* src = x + (m0 + blk * MR + r) * ldx;
          for (std::size_t i = 0; i < k; ++i) dst[i * MR + r] = src[i];
        }
      }
      for (std::size_t c = c0; c < c1; c += NR) {
        const float* panel = packed + c / NR * k * NR;
        const std::size_t nc = std::min<std::size_t>(NR, c1 - c);
        const float* bc = bias != nullptr ? bias + c : nullptr;
        for (std::size_t k0 = 0; k0 < k; k0 += KC) {
          const std::size_t kc = std::min(KC, k - k0);
          for (std::size_t blk = 0; blk < blocks; ++blk) {
            const std::size_t valid = std::min<std::size_t>(MR, rows - blk * MR);
            tile_rows(valid, std::make_index_sequence<MR>{}, pack.data() + blk * MR * k + k0 * MR,
                      panel + k0 * NR, kc, k0 == 0, blk == 0, bc, y + (m0 + blk * MR) * ldy + c, ldy, nc);
          }
        }
      }
    }
  }
};

#ifdef VELMORA_GEMM_X86
// 24 accumulators of the 32 vector registers.
__attribute__((target("arch=x86-64-v4"))) void run_avx512(const float* packed, std::size_t k, const float* x,
                                                           std::size_t m, std::size_t ldx, const float* bias,
                                                           std::size_t c0, std::size_t c1, float* y, std::size_t ldy) {
  Kernel<v16f, 16, 12>::run(packed, k, x, m, ldx, bias, c0, c1, y, ldy);
}
// 12 accumulators of the 16.
__attribute__((target("arch=x86-64-v3"))) void run_avx2(const float* packed, std::size_t k, const float* x,
                                                        std::size_t m, std::size_t ldx, const float* bias,
                                                        std::size_t c0, std::size_t c1, float* y, std::size_t ldy) {
  Kernel<v8f, 8, 6>::run(packed, k, x, m, ldx, bias, c0, c1, y, ldy);
}
#endif
void run_baseline(const float* packed, std::size_t k, const float* x, std::size_t m, std::size_t ldx,
                  const float* bias, std::size_t c0, std::size_t c1, float* y, std::size_t ldy) {
  Kernel<v8f, 8, 4>::run(packed, k, x, m, ldx, bias, c0, c1, y, ldy);
}

int detect_isa() {
#ifdef VELMORA_GEMM_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq"))
    return kAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
#endif
  return kBaseline;
}

int isa() {
  static const int chosen = detect_isa();
  return chosen;
}

}  // namespace

void PackedWeights::AlignedDelete::operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }

PackedWeights::PackedWeights(const float* w, std::size_t out, std::size_t in)
    : out_(out), in_(in), panel_(isa() == kAvx512 ? 32 : 16), isa_(isa()) {
  const std::size_t panels = (out + panel_ - 1) / panel_;
  const std::size_t n = std::max<std::size_t>(1, panels * panel_ * in);
  data_.reset(static_cast<float*>(::operator new[](n * sizeof(float), std::align_val_t{64})));
  float* d = data_.get();
  for (std::size_t p = 0; p < panels; ++p) {
    float* panel = d + p * in * panel_;
    for (std::size_t j = 0; j < panel_; ++j) {
      const std::size_t c = p * panel_ + j;
      if (c >= out) {
        for (std::size_t i = 0; i < in; ++i) panel[i * panel_ + j] = 0;
        continue;
      }
      const float* row = w + c * in;
      for (std::size_t i = 0; i < in; ++i) panel[i * panel_ + j] = row[i];
    }
  }
}

void PackedWeights::multiply(const float* x, std::size_t m, std::size_t ldx, const float* bias, std::size_t c0,
                             std::size_t c1, float* y, std::size_t ldy) const {
  c1 = std::min(c1, out_);
  if (m == 0 || c0 >= c1) return;
  switch (isa_) {
#ifdef VELMORA_GEMM_X86
    case kAvx512: run_avx512(data_.get(), in_, x, m, ldx, bias, c0, c1, y, ldy); return;
    case kAvx2: run_avx2(data_.get(), in_, x, m, ldx, bias, c0, c1, y, ldy); return;
#endif
    default: run_baseline(data_.get(), in_, x, m, ldx, bias, c0, c1, y, ldy); return;
  }
}

}  // namespace velmora::ml::bge::gemm
