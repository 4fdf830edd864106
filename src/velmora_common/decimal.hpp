#pragma once
// Unsigned decimal numbers as headers, environment variables and stored
// texts write them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::common {

// One optional '+', then one or more ASCII digits (leading zeros allowed)
// and nothing else; absent for anything else, white space included, and for
// a value past 2^64 - 1. Pure; thread-safe.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept;

}  // namespace velmora::common
