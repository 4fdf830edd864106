/*
 * Turns environment text into a self-update mode or a count of seconds. Each has a parser that
 * touches no environment and a thin reader that fetches the variable and hands it over. Bad text
 * is never an error: the mode becomes Apply, the seconds the caller's fallback.
 */
#include "velmora_daemon/background/auto_update_mode.hpp"

#include <string>

#include "velmora_common/decimal.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::daemon::background {

AutoUpdateMode parse_auto_update_mode(std::optional<std::string_view> value) {
  if (!value) return AutoUpdateMode::Apply;
  std::string folded(common::trim_white_space(*value));
  // Only A-Z is folded, so the locale plays no part: " OFF " is trimmed, then becomes "off".
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded == "off") return AutoUpdateMode::Off;
  if (folded == "check") return AutoUpdateMode::Check;
  return AutoUpdateMode::Apply;
}

AutoUpdateMode auto_update_mode_from_env() {
  auto v = platform::env_text("VELMORA_AUTO_UPDATE");
  return v ? parse_auto_update_mode(std::string_view(*v)) : parse_auto_update_mode(std::nullopt);
}

std::optional<std::uint64_t> parse_interval_secs(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const auto n = common::parse_decimal_u64(*value);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::uint64_t interval_secs_from_env(const char* name, std::uint64_t fallback) {
  auto v = platform::env_text(name);
  auto secs = v ? parse_interval_secs(std::string_view(*v)) : std::nullopt;
  return secs.value_or(fallback);
}

}  // namespace velmora::daemon::background
