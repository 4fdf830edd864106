/*
 * Decides once whether self-update runs and, if it does, makes the attempts one after another on
 * the calling thread. The start step turns the environment into settings, or into nothing when the
 * mode is Off. The loop works from those settings alone, so a later change of the mode or interval
 * variable doesn't reach it.
 */
#include "velmora_daemon/background/auto_update_loop.hpp"

#include <string>

#include "velmora_common/log.hpp"
#include "velmora_daemon/background/interval_timer.hpp"
#include "velmora_daemon/background/machine_id.hpp"
#include "velmora_update/auto_update.hpp"

namespace velmora::daemon::background {

std::optional<AutoUpdateLoopSettings> auto_update_loop_start() {
  constexpr std::string_view kTarget = "velmora_daemon";
  const AutoUpdateMode mode = auto_update_mode_from_env();
  if (mode == AutoUpdateMode::Off) {
    VLOG_DEBUG(kTarget, "auto-update disabled (VELMORA_AUTO_UPDATE=off)");
    return std::nullopt;
  }
  const std::uint64_t secs = interval_secs_from_env("VELMORA_AUTOUPDATE_SECS", kDefaultAutoUpdateSecs);
  VLOG_INFO(kTarget, "auto-update loop started (mode=" + std::string(to_text(mode)) + ", every " +
                         std::to_string(secs) + "s)");
  // A 64-bit count of seconds can exceed what the clock's duration holds, so a plain conversion
  // could overflow.
  return AutoUpdateLoopSettings{.mode = mode, .interval = saturating_seconds(secs)};
}

void auto_update_loop(std::stop_token stop, const AutoUpdateLoopSettings& settings) {
  update::AttemptContext context;
  context.machine_id = [] { return load_or_create_machine_id(); };
  context.updater.stop = stop;
  IntervalTimer timer(settings.interval);
  while (timer.wait_next(stop)) update::auto_update_attempt(settings.mode, context);
}

}  // namespace velmora::daemon::background
