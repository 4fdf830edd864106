#pragma once
// BLAKE3 over the C implementation. All functions are thread-safe.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmora::common {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental hasher; cheap to create, not shareable between threads.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // The 32-byte digest of everything fed so far; the hasher stays usable.
  [[nodiscard]] Blake3Digest finalize() const;
  // `out.size()` bytes of extendable output.
  void finalize_into(std::span<std::uint8_t> out) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Blake3Digest blake3(std::string_view bytes);
// 64 lower-case hexadecimal characters.
[[nodiscard]] std::string blake3_hex(std::string_view bytes);

}  // namespace velmora::common
