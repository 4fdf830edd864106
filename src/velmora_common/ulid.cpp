/*
 * Mints, parses and prints 128-bit ids as 26 base-32 digits. The clock and random bytes meet in
 * ulid_from_parts, which fixes the bit layout; parsing and the canonical check share one decode
 * table derived from the alphabet that formatting uses, so the directions cannot drift apart.
 */
#include "velmora_common/ulid.hpp"

#include <array>
#include <chrono>

#include "velmora_common/random.hpp"

namespace velmora::common {

namespace {
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks bytes outside the alphabet; zero would not do, as it is the value of '0'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) {
    auto c = static_cast<unsigned char>(kAlphabet[i]);
    t[c] = static_cast<std::int8_t>(i);
    if (c >= 'A' && c <= 'Z') t[c - 'A' + 'a'] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kDecode = make_decode_table();
}  // namespace

std::string_view to_string(UlidDecodeError e) {
  return e == UlidDecodeError::InvalidLength ? "invalid length" : "invalid character";
}

Ulid ulid_from_parts(std::uint64_t millis, u128 random80) {
  u128 mask80 = (u128{1} << 80) - 1;
  // Both parts are masked to their widths, so an oversized random part cannot spill into the
  // timestamp; a time beyond 48 bits wraps.
  return Ulid{(u128{millis & ((std::uint64_t{1} << 48) - 1)} << 80) | (random80 & mask80)};
}

Ulid ulid_mint() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Ten bytes from the kernel for each id: no generator state of ours stands
  // behind them, so ids of one thread, or of two processes that start at once
  // (a forked copy of a generator included), share nothing.
  std::array<std::uint8_t, 10> bytes{};
  os_random(bytes);
  u128 r = 0;
  for (auto b : bytes) r = r << 8 | b;
  return ulid_from_parts(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), r);
}

std::expected<Ulid, UlidDecodeError> ulid_parse(std::string_view text) {
  if (text.size() != 26) return std::unexpected(UlidDecodeError::InvalidLength);
  u128 v = 0;
  for (unsigned char c : text) {
    auto d = kDecode[c];
    if (d < 0) return std::unexpected(UlidDecodeError::InvalidChar);
    // 26 digits of 5 bits make 130, so the first digit's top two bits shift out of the 128-bit
    // value.
    v = (v << 5) | static_cast<u128>(d);
  }
  return Ulid{v};
}

bool ulid_is_canonical(std::string_view text) noexcept {
  // The first digit carries only 3 bits (128 - 25 * 5), so '7' is the highest that formatting can
  // produce.
  if (text.size() != 26 || text[0] < '0' || text[0] > '7') return false;
  for (unsigned char c : text)
    if (kDecode[c] < 0 || (c >= 'a' && c <= 'z')) return false;
  return true;
}

std::string ulid_format(Ulid id) {
  std::string out(26, '0');
  u128 v = id.value;
  // Filled from the right, lowest five bits first; small values keep their leading zeros.
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

}  // namespace velmora::common
