#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::common {

// Lower-case hexadecimal, two characters a byte.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
// Accepts either case; absent on odd length or a non-hex character.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace velmora::common
