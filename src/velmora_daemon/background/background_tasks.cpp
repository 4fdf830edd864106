/*
 * Starts detached threads and keeps the process start time in atomics that any thread may read.
 * Both spawners run their callable through guarded_body, because an exception leaving a thread's
 * function would terminate the process. The start time is written once and then published by a
 * flag, so a reader gets either nothing or the finished value.
 */
#include "velmora_daemon/background/background_tasks.hpp"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "velmora_common/log.hpp"
#include "velmora_daemon/background/machine_id.hpp"
#include "velmora_update/telemetry.hpp"

namespace velmora::daemon::background {

namespace {
std::atomic<bool> g_started_recorded{false};
std::atomic<std::int64_t> g_started_at{0};
std::atomic<bool> g_started_visible{false};

void log_spawn_failure(const std::system_error& e) {
  VLOG_ERROR("velmora_daemon", "could not start a background task", log::disp("error", e.what()));
}

// A task's own failures are its to log; anything thrown out of it is logged
// here rather than ending the process.
template <class F>
void guarded_body(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    VLOG_ERROR("velmora_daemon", "a background task failed", log::disp("error", e.what()));
  } catch (...) {
    VLOG_ERROR("velmora_daemon", "a background task failed", log::disp("error", "unknown exception"));
  }
}
}  // namespace

void record_process_started_at() {
  // The exchange lets exactly one caller through, even when two race, so the first time stays.
  if (g_started_recorded.exchange(true)) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  g_started_at.store(secs < 0 ? 0 : static_cast<std::int64_t>(secs), std::memory_order_relaxed);
  // Pairs with the acquire load in process_started_at: a reader that sees true also sees the time
  // stored above. g_started_recorded can't do this job, as it turns true before the time is
  // stored.
  g_started_visible.store(true, std::memory_order_release);
}

std::optional<std::int64_t> process_started_at() {
  if (!g_started_visible.load(std::memory_order_acquire)) return std::nullopt;
  return g_started_at.load(std::memory_order_relaxed);
}

void spawn_detached(std::function<void()> task) {
  try {
    std::thread([task = std::move(task)] { guarded_body(task); }).detach();
  } catch (const std::system_error& e) {
    log_spawn_failure(e);
  }
}

void spawn_loop(std::function<void(std::stop_token)> loop) {
  try {
    // The detach is needed: a joinable std::jthread requests stop and joins when destroyed, which
    // would hold the caller here until the loop ended.
    std::jthread([loop = std::move(loop)](std::stop_token stop) { guarded_body([&] { loop(stop); }); }).detach();
  } catch (const std::system_error& e) {
    log_spawn_failure(e);
  }
}

void report_pending_update() {
  update::report_pending_update([] { return load_or_create_machine_id(); });
}

}  // namespace velmora::daemon::background
