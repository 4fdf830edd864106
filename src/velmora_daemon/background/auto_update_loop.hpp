#pragma once
// The REST mode's auto-update loop: one update::auto_update_attempt at once
// and then one per interval, attempts never overlapping. Settings are read
// once, when the loop is started; each attempt reads the release channel
// afresh.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "velmora_daemon/background/auto_update_mode.hpp"

namespace velmora::daemon::background {

inline constexpr std::uint64_t kDefaultAutoUpdateSecs = 3600;

struct AutoUpdateLoopSettings {
  AutoUpdateMode mode = AutoUpdateMode::Apply;
  std::chrono::steady_clock::duration interval;
};

// The start-up step (target velmora_daemon): mode Off logs DEBUG
// "auto-update disabled (VELMORA_AUTO_UPDATE=off)" and gives nothing;
// otherwise reads VELMORA_AUTOUPDATE_SECS (3600 when unset, invalid or 0)
// and logs INFO "auto-update loop started (mode=apply, every 3600s)".
[[nodiscard]] std::optional<AutoUpdateLoopSettings> auto_update_loop_start();

// Runs attempts on the schedule until `stop` is requested; a stop also ends
// the attempt's downloads. Never fails: every attempt logs its own outcome.
void auto_update_loop(std::stop_token stop, const AutoUpdateLoopSettings& settings);

}  // namespace velmora::daemon::background
