/*
 * Keeps the process start time, picks the cloud API base and starts background work on detached
 * threads. The start time is shared through three atomics: one lets a single writer in, one holds
 * the value and one tells readers that it is ready.
 */
#include "velmora_daemon/services/background_tasks.hpp"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "velmora_common/log.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::daemon::services {

namespace {
std::atomic<bool> g_started_recorded{false};
std::atomic<std::int64_t> g_started_at{0};
std::atomic<bool> g_started_visible{false};
}  // namespace

std::string cloud_api_base_url() {
  return platform::env_text("VELMORA_API_URL").value_or(std::string(kBuiltinApiBaseUrl));
}

void record_process_started_at() {
  // The exchange lets one caller through, so a later call cannot move the recorded time.
  if (g_started_recorded.exchange(true)) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  g_started_at.store(secs < 0 ? 0 : static_cast<std::int64_t>(secs), std::memory_order_relaxed);
  // Stored last with release order: a reader whose acquire load sees true also sees the seconds,
  // although those are stored relaxed.
  g_started_visible.store(true, std::memory_order_release);
}

std::optional<std::int64_t> process_started_at() {
  if (!g_started_visible.load(std::memory_order_acquire)) return std::nullopt;
  return g_started_at.load(std::memory_order_relaxed);
}

void spawn_detached(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    VLOG_ERROR("velmora_daemon", "could not start a background task", log::disp("error", e.what()));
  }
}

// The bodies of the three tasks come with the update, telemetry and heartbeat
// services; until then they end at once and report nothing.
void heartbeat_loop(std::string, std::string, std::string, std::uint64_t) {}

void report_pending_update() {}

void auto_update_loop(std::uint64_t, AutoUpdateMode) {}

}  // namespace velmora::daemon::services
