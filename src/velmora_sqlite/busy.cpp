#include "velmora_sqlite/busy.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace velmora::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

// SQLite calls a connection's handler on the thread that runs the call, with
// count 0 for the first refusal of each lock request.
thread_local Clock::time_point busy_since;

std::atomic<bool> g_waits_ended{false};

}  // namespace

void end_busy_waits() noexcept { g_waits_ended.store(true); }

int busy_step(void* wait_ms, int count) {
  const auto wait = std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(wait_ms));
  const auto now = Clock::now();
  if (count == 0) busy_since = now;
  if (now - busy_since >= wait || g_waits_ended.load(std::memory_order_relaxed)) return 0;
  std::this_thread::sleep_for(kBusyStep);
  return 1;
}

void set_busy_wait(sqlite3* db, std::chrono::milliseconds wait) {
  if (wait.count() <= 0) {
    sqlite3_busy_handler(db, nullptr, nullptr);
    return;
  }
  sqlite3_busy_handler(db, busy_step, reinterpret_cast<void*>(static_cast<std::intptr_t>(wait.count())));
}

}  // namespace velmora::sqlite
