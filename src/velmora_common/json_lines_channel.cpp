#include "velmora_common/json_lines_channel.hpp"

#include <cstdint>

namespace velmora::common {

namespace {

// `whole` then, when `frac` (out of `scale`) is not zero, a point and its
// digits without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t frac, std::uint64_t scale) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string digits;
  for (std::uint64_t s = scale / 10; s > 0; s /= 10) {
    digits.push_back(static_cast<char>('0' + (frac / s) % 10));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string format_duration_short(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000) + "\xC2\xB5s";
  return std::to_string(ns) + "ns";
}

}  // namespace velmora::common
