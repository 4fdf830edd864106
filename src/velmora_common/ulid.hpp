#pragma once
// 128-bit ULIDs in Crockford base 32. Thread-safe.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::common {

__extension__ typedef unsigned __int128 u128;

enum class UlidDecodeError { InvalidLength, InvalidChar };

// "invalid length" / "invalid character".
[[nodiscard]] std::string_view to_string(UlidDecodeError e);

struct Ulid {
  u128 value = 0;
  friend auto operator<=>(const Ulid&, const Ulid&) = default;
};

// Milliseconds since the epoch in bits 127..80 (0 before the epoch), 80
// bits fresh from the kernel's random source (getrandom) below.
[[nodiscard]] Ulid ulid_mint();
[[nodiscard]] Ulid ulid_from_parts(std::uint64_t millis, u128 random80);
// Exactly 26 bytes of the alphabet, either case; the top two bits of a first
// digit above 7 are dropped.
[[nodiscard]] std::expected<Ulid, UlidDecodeError> ulid_parse(std::string_view text);
// 26 upper-case characters.
[[nodiscard]] std::string ulid_format(Ulid id);
// Whether `text` is what ulid_format gives for some id (so ulid_parse reads
// it back to that id): 26 characters of the upper-case alphabet, the first
// at most '7'. Allocates nothing.
[[nodiscard]] bool ulid_is_canonical(std::string_view text) noexcept;

struct UlidHash {
  std::size_t operator()(const Ulid& u) const noexcept {
    auto lo = static_cast<std::uint64_t>(u.value), hi = static_cast<std::uint64_t>(u.value >> 64);
    return std::hash<std::uint64_t>{}(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
  }
};

}  // namespace velmora::common
