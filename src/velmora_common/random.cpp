/*
 * Draws bytes from the kernel and builds ids and name suffixes from them. UUIDs take their 16
 * bytes straight from the kernel, while suffixes use a generator that each thread seeds once, on
 * first use, and then keeps without locking.
 */
#include "velmora_common/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "velmora_common/hex.hpp"

namespace velmora::common {

void os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
}

namespace {
std::mt19937_64& thread_gen() {
  thread_local std::mt19937_64 gen = [] {
    std::array<std::uint8_t, 8> seed{};
    os_random(seed);
    std::uint64_t s = 0;
    for (auto b : seed) s = s << 8 | b;
    return std::mt19937_64(s);
  }();
  return gen;
}
}  // namespace

std::uint64_t thread_random_u64() { return thread_gen()(); }

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  os_random(b);
  // The high four bits hold the version and the top two bits of byte 8 the variant: 0xAB becomes
  // 0x4B here, and 0xFF becomes 0xBF there.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string random_suffix(std::size_t n) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  // 36 counts the letters and digits and leaves out the array's terminating null.
  for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[thread_random_u64() % 36]);
  return out;
}

}  // namespace velmora::common
