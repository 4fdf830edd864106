/*
 * Turns the release key from its hexadecimal build setting into bytes at compile time, and returns
 * it and the other build settings through accessors. A malformed key stops the build.
 */
#include "velmora_update/build_info.hpp"

#include <string_view>

namespace velmora::update {

namespace {

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte comes from two digits, high one first: "a3" gives 10 * 16 + 3 = 163. Nothing is
// checked here, so valid_key_hex must hold for the input.
constexpr std::array<std::uint8_t, 32> decode_key(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
  return out;
}

constexpr bool valid_key_hex(std::string_view hex) {
  // Two digits for each of 32 bytes; decode_key's last read is index 2 * 31 + 1 = 63.
  if (hex.size() != 64) return false;
  for (char c : hex)
    if (hex_digit(c) < 0) return false;
  return true;
}

static_assert(valid_key_hex(VELMORA_RELEASE_PUBLIC_KEY_HEX),
              "VELMORA_RELEASE_PUBLIC_KEY must be 64 hexadecimal characters");

constexpr std::array<std::uint8_t, 32> kReleaseKey = decode_key(VELMORA_RELEASE_PUBLIC_KEY_HEX);

}  // namespace

const std::array<std::uint8_t, 32>& release_public_key() { return kReleaseKey; }
std::string_view builtin_release_base() { return VELMORA_RELEASE_BASE_URL; }
std::string_view builtin_api_base() { return VELMORA_API_BASE_URL; }
std::string_view project_page() { return VELMORA_PROJECT_PAGE; }

}  // namespace velmora::update
