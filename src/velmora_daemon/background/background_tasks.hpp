#pragma once
// The background tasks the start-up spawns, and the start-up values they
// read. Each task runs detached on a thread of its own for the life of the
// process, logs its own failures and returns nothing anybody awaits.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "velmora_daemon/background/auto_update_loop.hpp"
#include "velmora_daemon/background/heartbeat.hpp"

namespace velmora::daemon::background {

// Records the current time in whole Unix seconds (0 before the epoch); only
// the first call counts. Thread-safe.
void record_process_started_at();
// The recorded start time; absent until record_process_started_at ran.
[[nodiscard]] std::optional<std::int64_t> process_started_at();

// Runs `task` on a detached thread; nothing waits for it and it ends with
// the process. A thread that cannot be started is logged.
void spawn_detached(std::function<void()> task);

// Runs a loop on a detached std::jthread. Nothing requests its stop in the
// daemon, so it runs until the process ends; the loops take the token so
// that their waits and requests are interruptible where one is driven
// directly.
void spawn_loop(std::function<void(std::stop_token)> loop);

// Settles a pending-update marker and sends the `online` event, each event
// with the machine identifier read afresh. Started once in both modes.
void report_pending_update();

}  // namespace velmora::daemon::background
