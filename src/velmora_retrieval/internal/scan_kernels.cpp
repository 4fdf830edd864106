/*
 * Scores blocks of 16 coded slots against one query: each 4-bit code is looked up in the level
 * table, multiplied by its int8 query weight and summed per slot. A plain loop does this on any
 * platform, and AVX2 and AVX-512 VNNI forms do it with wide registers. The CPU is asked at run
 * time which forms it can run, they are listed in rising order of preference, and the last one is
 * kept for the life of the process. The forms are interchangeable, so a change to the levels or
 * the byte layout must reach all of them.
 */
#include "velmora_retrieval/internal/scan_kernels.hpp"

#include <cstring>

#include "velmora_retrieval/internal/quantiser.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_X86 1
#endif

namespace velmora::retrieval::internal {
namespace {

// Reference form, which needs no special instructions and never reads `q.bias`. With no blocks it
// writes nothing; with no groups it writes zeros.
void kernel_portable(const std::uint8_t* blocks, std::size_t n_blocks, const QueryNibbles& q, std::int32_t* out) {
  const std::size_t stride = q.groups * 64;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const std::uint8_t* p = blocks + b * stride;
    std::int32_t acc[kBlockLanes] = {};
    for (std::size_t g = 0; g < q.groups; ++g) {
      const std::uint8_t* grp = p + g * 64;
      const std::int8_t* lo = q.lo + 4 * g;
      const std::int8_t* hi = q.hi + 4 * g;
      for (std::size_t l = 0; l < kBlockLanes; ++l) {
        std::int32_t s = 0;
        for (std::size_t t = 0; t < 4; ++t) {
          std::uint8_t byte = grp[4 * l + t];
          // For byte 0xF0 with weights lo 2 and hi 3, the low code 0 gives -127 * 2 and the high
          // code 15 gives 127 * 3, so 127 is added.
          s += kLevels4[byte & 15] * lo[t] + kLevels4[byte >> 4] * hi[t];
        }
        acc[l] += s;
      }
    }
    std::memcpy(out + b * kBlockLanes, acc, sizeof acc);
  }
}

#ifdef VELMORA_X86

// Loads four query weights as one 32-bit value, to be repeated in every lane against that lane's
// four code bytes. memcpy keeps this valid for an unaligned pointer.
inline std::int32_t dword(const std::int8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// AVX-512 VNNI: levels offset by 128 to bytes 1..255, multiplied with the
// signed query bytes four at a time into each slot's 32-bit lane.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void kernel_avx512_vnni(const std::uint8_t* blocks,
                                                                                std::size_t n_blocks,
                                                                                const QueryNibbles& q,
                                                                                std::int32_t* out) {
  // The 16-entry table repeated in each 128-bit lane (the shuffle looks up per lane).
  alignas(64) std::uint8_t table[64];
  // The multiply below takes unsigned bytes on the level side, hence the offset: -127 becomes 1
  // and 127 becomes 255.
  for (int i = 0; i < 64; ++i) table[i] = static_cast<std::uint8_t>(kLevels4[i % 16] + 128);
  const __m512i tbl = _mm512_load_si512(table);
  const __m512i nib = _mm512_set1_epi8(0x0F);
  const __m512i bias = _mm512_set1_epi32(q.bias);
  const std::size_t groups = q.groups;
  const std::size_t stride = groups * 64;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const std::uint8_t* p = blocks + b * stride;
    __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
    __m512i a2 = _mm512_setzero_si512(), a3 = _mm512_setzero_si512();
    std::size_t g = 0;
    // Two groups per pass feed four separate sums, so that the multiply-adds need not wait for one
    // another.
    for (; g + 2 <= groups; g += 2) {
      __m512i v0 = _mm512_loadu_si512(p + g * 64);
      __m512i v1 = _mm512_loadu_si512(p + g * 64 + 64);
      __m512i l0 = _mm512_shuffle_epi8(tbl, _mm512_and_si512(v0, nib));
      // There is no per-byte shift, so the 16-bit shift drags bits of the upper byte into the
      // lower one; the mask removes them.
      __m512i h0 = _mm512_shuffle_epi8(tbl, _mm512_and_si512(_mm512_srli_epi16(v0, 4), nib));
      __m512i l1 = _mm512_shuffle_epi8(tbl, _mm512_and_si512(v1, nib));
      __m512i h1 = _mm512_shuffle_epi8(tbl, _mm512_and_si512(_mm512_srli_epi16(v1, 4), nib));
      a0 = _mm512_dpbusd_epi32(a0, l0, _mm512_set1_epi32(dword(q.lo + 4 * g)));
      a1 = _mm512_dpbusd_epi32(a1, h0, _mm512_set1_epi32(dword(q.hi + 4 * g)));
      a2 = _mm512_dpbusd_epi32(a2, l1, _mm512_set1_epi32(dword(q.lo + 4 * g + 4)));
      a3 = _mm512_dpbusd_epi32(a3, h1, _mm512_set1_epi32(dword(q.hi + 4 * g + 4)));
    }
    // Takes the last group when their number is odd: 24 dimensions make 3 groups, one pair and one
    // left over.
    for (; g < groups; ++g) {
      __m512i v0 = _mm512_loadu_si512(p + g * 64);
      __m512i l0 = _mm512_shuffle_epi8(tbl, _mm512_and_si512(v0, nib));
      __m512i h0 = _mm512_shuffle_epi8(tbl, _mm512_and_si512(_mm512_srli_epi16(v0, 4), nib));
      a0 = _mm512_dpbusd_epi32(a0, l0, _mm512_set1_epi32(dword(q.lo + 4 * g)));
      a1 = _mm512_dpbusd_epi32(a1, h0, _mm512_set1_epi32(dword(q.hi + 4 * g)));
    }
    __m512i sum = _mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3));
    // Takes the level offset back out. Level -127 with weight 3 was summed as 1 * 3, its share of
    // the bias is 128 * 3, and 3 - 384 = -381. A `q.bias` that doesn't match the weights would
    // spoil this kernel alone.
    _mm512_storeu_si512(out + b * kBlockLanes, _mm512_sub_epi32(sum, bias));
  }
}

// AVX2: |level| times the query byte carrying the level's sign, in 16-bit
// pairs (at most 2 * 127 * 127, so the saturating multiply never clips).
__attribute__((target("avx2"))) inline __m256i avx2_term(__m256i codes, __m256i qb, __m256i tbl_abs, __m256i tbl_sgn,
                                                         __m256i ones) {
  __m256i a = _mm256_shuffle_epi8(tbl_abs, codes);
  // Moves the level's sign to the weight, as the next multiply needs one unsigned side: level -127
  // with weight 5 becomes 127 * -5. Weights must stay at -127 or above, because -128 has no int8
  // negative and would keep its sign.
  __m256i s = _mm256_sign_epi8(qb, _mm256_shuffle_epi8(tbl_sgn, codes));
  return _mm256_madd_epi16(_mm256_maddubs_epi16(a, s), ones);
}

__attribute__((target("avx2"))) void kernel_avx2(const std::uint8_t* blocks, std::size_t n_blocks,
                                                 const QueryNibbles& q, std::int32_t* out) {
  alignas(16) std::int8_t mag[16];
  for (int i = 0; i < 16; ++i) mag[i] = static_cast<std::int8_t>(kLevels4[i] < 0 ? -kLevels4[i] : kLevels4[i]);
  const __m256i tbl_abs = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mag)));
  const __m256i tbl_sgn = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kLevels4)));
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  const std::size_t groups = q.groups;
  const std::size_t stride = groups * 64;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const std::uint8_t* p = blocks + b * stride;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    __m256i acc2 = _mm256_setzero_si256(), acc3 = _mm256_setzero_si256();
    for (std::size_t g = 0; g < groups; ++g) {
      const __m256i ql = _mm256_set1_epi32(dword(q.lo + 4 * g));
      const __m256i qh = _mm256_set1_epi32(dword(q.hi + 4 * g));
      __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + g * 64));
      __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + g * 64 + 32));
      acc0 = _mm256_add_epi32(acc0, avx2_term(_mm256_and_si256(v0, nib), ql, tbl_abs, tbl_sgn, ones));
      acc1 = _mm256_add_epi32(acc1, avx2_term(_mm256_and_si256(_mm256_srli_epi16(v0, 4), nib), qh, tbl_abs, tbl_sgn, ones));
      acc2 = _mm256_add_epi32(acc2, avx2_term(_mm256_and_si256(v1, nib), ql, tbl_abs, tbl_sgn, ones));
      acc3 = _mm256_add_epi32(acc3, avx2_term(_mm256_and_si256(_mm256_srli_epi16(v1, 4), nib), qh, tbl_abs, tbl_sgn, ones));
    }
    // Each 32-byte load covers 8 lanes, so the first two sums belong to lanes 0 to 7 and the other
    // two to lanes 8 to 15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * kBlockLanes), _mm256_add_epi32(acc0, acc1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * kBlockLanes + 8), _mm256_add_epi32(acc2, acc3));
  }
}

// Tests the same three features that the kernel's target attribute names; running it without one
// of them would be an illegal instruction.
bool has_avx512_vnni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vnni");
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

#endif

}  // namespace

std::vector<NamedKernel> available_kernels() {
  std::vector<NamedKernel> out{{"portable", &kernel_portable}};
#ifdef VELMORA_X86
  // Order matters here, since `best_kernel` takes the last entry.
  if (has_avx2()) out.push_back({"avx2", &kernel_avx2});
  if (has_avx512_vnni()) out.push_back({"avx512-vnni", &kernel_avx512_vnni});
#endif
  return out;
}

BlockKernel best_kernel() {
  // The portable entry keeps the list from being empty, so `back()` is valid. The static is
  // initialised once, even with concurrent first calls, and the function pointer outlives the
  // temporary list.
  static const BlockKernel chosen = available_kernels().back().fn;
  return chosen;
}

}  // namespace velmora::retrieval::internal
