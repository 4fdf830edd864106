#pragma once
// How many hits a query tool answers when the caller may name the number:
// 10 when it names none, else the number it names within [1, 100]. One rule
// for every such tool (the retrieval-index queries, the code semantic
// search). Header-only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora::common {

inline constexpr std::uint64_t kDefaultHitCount = 10;
inline constexpr std::uint64_t kMaxHitCount = 100;

[[nodiscard]] constexpr std::size_t clamp_hit_count(std::optional<std::uint64_t> k) noexcept {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(k.value_or(kDefaultHitCount), 1, kMaxHitCount));
}

}  // namespace velmora::common
