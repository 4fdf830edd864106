#pragma once
// The background tasks the start-up spawns, and the start-up values they
// read. Each task runs detached on a thread of its own for the life of the
// process, logs its own failures and returns nothing anybody awaits.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_daemon/services/auto_update_mode.hpp"

namespace velmora::daemon::services {

// The cloud API base used when VELMORA_API_URL is not set.
inline constexpr std::string_view kBuiltinApiBaseUrl = "https://api.velmora.dev";

// VELMORA_API_URL when it is set and valid UTF-8 (unchanged, even empty),
// else kBuiltinApiBaseUrl.
[[nodiscard]] std::string cloud_api_base_url();

// Records the current time in whole Unix seconds (0 before the epoch); only
// the first call counts. Thread-safe.
void record_process_started_at();
// The recorded start time; absent until record_process_started_at ran.
[[nodiscard]] std::optional<std::int64_t> process_started_at();

// Runs `task` on a detached thread; nothing waits for it and it ends with
// the process. A thread that cannot be started is logged.
void spawn_detached(std::function<void()> task);

// Heartbeat to the cloud API every `interval_secs` (never 0), the first at
// once. Started only when VELMORA_API_KEY is set.
void heartbeat_loop(std::string api_base_url, std::string api_key, std::string machine_id,
                    std::uint64_t interval_secs);

// Settles a pending-update marker and sends the `online` event. Started once
// in both modes.
void report_pending_update();

// One auto-update attempt every `interval_secs` (never 0), the first at
// once. Started in REST mode when the mode is not Off.
void auto_update_loop(std::uint64_t interval_secs, AutoUpdateMode mode);

}  // namespace velmora::daemon::services
