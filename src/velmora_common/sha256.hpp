#pragma once
// SHA-256 through OpenSSL. All functions are thread-safe.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::common {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hasher, for input read in pieces; not shareable between
// threads. Throws std::bad_alloc when OpenSSL cannot set up its context.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher stays usable.
  [[nodiscard]] Sha256Digest digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace velmora::common
