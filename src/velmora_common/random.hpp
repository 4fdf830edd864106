#pragma once
// Randomness from the operating system (getrandom). Thread-safe.
#include <cstdint>
#include <span>
#include <string>

namespace velmora::common {

// Fills `out` from the OS source; retries on EINTR and aborts only if the
// kernel has no random source at all (nothing sane can continue then).
void os_random(std::span<std::uint8_t> out);

// A per-thread generator seeded from the OS source, for non-secret values
// that only need to differ in practice (temporary-file suffixes). Minted ids
// take their bits from os_random instead.
[[nodiscard]] std::uint64_t thread_random_u64();

// Random version-4 UUID in its 36-character lower-case form.
[[nodiscard]] std::string uuid_v4();

// `n` random characters of [a-z0-9], for unique temporary names.
[[nodiscard]] std::string random_suffix(std::size_t n = 12);

}  // namespace velmora::common
