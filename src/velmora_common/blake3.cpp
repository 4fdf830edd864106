/*
 * Passes bytes to the C BLAKE3 library and copies digests out, either piece by piece through a
 * hasher that keeps the library's state on the heap, or in one call.
 */
#include "velmora_common/blake3.hpp"

#include <blake3.h>

#include "velmora_common/hex.hpp"

namespace velmora::common {

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
// Defined here because unique_ptr can delete State only where that type is complete.
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(std::string_view bytes) { blake3_hasher_update(&state_->h, bytes.data(), bytes.size()); }
void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_->h, bytes.data(), bytes.size());
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest d{};
  blake3_hasher_finalize(&state_->h, d.data(), d.size());
  return d;
}

// BLAKE3 output of any length is a prefix of one stream, so the first 32 bytes equal finalize().
void Blake3Hasher::finalize_into(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
}

Blake3Digest blake3(std::string_view bytes) {
  // On the stack: a million small hashes make no million allocations.
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Blake3Digest d{};
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

std::string blake3_hex(std::string_view bytes) { return hex_lower(blake3(bytes)); }

}  // namespace velmora::common
