#pragma once
// Dot products of a prepared 4-bit query with blocks of 16 slots. A block
// holds, per group g of 8 dimensions, 64 bytes: the 4 code bytes of lane l
// (slot 16b+l) at offset 4l, in the slot's file layout. Every kernel returns
// the same exact integers sum_j L[code_j] * q8_j; they differ only in speed.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::retrieval::internal {

inline constexpr std::size_t kBlockLanes = 16;

struct QueryNibbles {
  const std::int8_t* lo;  // groups * 4 int8 weights of the low nibbles
  const std::int8_t* hi;  // groups * 4 int8 weights of the high nibbles
  std::size_t groups;
  std::int32_t bias;      // 128 * sum of all weights
};

// Writes 16 dot products per block to out[16 * i + lane].
using BlockKernel = void (*)(const std::uint8_t* blocks, std::size_t n_blocks, const QueryNibbles& q,
                             std::int32_t* out);

struct NamedKernel {
  std::string_view name;
  BlockKernel fn;
};

// The fastest kernel this CPU runs (chosen once).
[[nodiscard]] BlockKernel best_kernel();
// Every kernel this CPU can run, portable one first (for tests and benchmarks).
[[nodiscard]] std::vector<NamedKernel> available_kernels();

}  // namespace velmora::retrieval::internal
