#pragma once
// The self-update mode (VELMORA_AUTO_UPDATE) and the rule for the interval
// settings in seconds (VELMORA_HEARTBEAT_SECS, VELMORA_AUTOUPDATE_SECS,
// VELMORA_ZOTERO_POLL_SECS). Pure apart from the *_from_env readers, which
// read the live environment. Thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>

#include "velmora_update/auto_update_mode.hpp"

namespace velmora::daemon::background {

// One type for the whole self-update: the update library's.
using AutoUpdateMode = update::AutoUpdateMode;

// "off", "check", "apply": also the form the loop's start line shows.
[[nodiscard]] constexpr std::string_view to_text(AutoUpdateMode mode) { return update::mode_text(mode); }

// Trimmed of white space and with ASCII letters lower-cased, "off" is Off and
// "check" is Check; anything else, no value and an empty one included, is
// Apply. Never fails.
[[nodiscard]] AutoUpdateMode parse_auto_update_mode(std::optional<std::string_view> value);

// parse_auto_update_mode of VELMORA_AUTO_UPDATE when it is set and valid
// UTF-8, else of nothing.
[[nodiscard]] AutoUpdateMode auto_update_mode_from_env();

// An interval in seconds: an optional leading "+" and then only the digits
// 0-9, as an unsigned 64-bit number. Absent for no value, an empty or lone
// sign, any other character (blanks included), overflow and zero.
[[nodiscard]] std::optional<std::uint64_t> parse_interval_secs(std::optional<std::string_view> value);

// parse_interval_secs of the variable `name` (set and valid UTF-8), or
// `fallback`. Never 0 when `fallback` is not.
[[nodiscard]] std::uint64_t interval_secs_from_env(const char* name, std::uint64_t fallback);

}  // namespace velmora::daemon::background
