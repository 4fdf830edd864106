#pragma once
// Digest and signature checks of release artifacts. Thread-safe.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "velmora_update/update_error.hpp"

namespace velmora::update {

// An Ed25519 public key whose bytes decode to a point on the curve.
class ReleaseKey {
 public:
  // InvalidPublicKey when the bytes are no canonical encoding of a curve point.
  [[nodiscard]] static std::expected<ReleaseKey, UpdateError> from_bytes(const std::array<std::uint8_t, 32>& bytes);
  [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  explicit ReleaseKey(const std::array<std::uint8_t, 32>& b) : bytes_(b) {}
  std::array<std::uint8_t, 32> bytes_;
};

// True when `expected` (Unicode white space trimmed at both ends) equals the
// digest of `bytes`, ASCII letter case ignored.
[[nodiscard]] bool sha256_matches(std::string_view bytes, std::string_view expected);

// Ed25519 (RFC 8032, cofactorless, S below the group order) over the whole
// message. False for any mismatch.
[[nodiscard]] bool verify_signature(std::string_view message, std::span<const std::uint8_t, 64> signature,
                                    const ReleaseKey& key);

}  // namespace velmora::update
