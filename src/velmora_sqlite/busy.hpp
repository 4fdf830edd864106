#pragma once
// Waiting for an SQLite lock that another connection holds, for files that
// other processes share. SQLite's own busy timeout sleeps in growing steps
// (up to 100 ms each), so a connection waiting behind another process's run
// of short transactions wakes up too seldom to find the gaps between them;
// this one looks again every quarter of a millisecond. Every Connection
// waits so (OpenOptions::busy_wait).
#include <chrono>

struct sqlite3;

namespace velmora::sqlite {

inline constexpr std::chrono::milliseconds kBusyWait{5000};
inline constexpr std::chrono::microseconds kBusyStep{250};

// Makes `db` retry a lock held elsewhere every kBusyStep until `wait` has
// passed since the lock was first refused, then answer SQLITE_BUSY. Replaces
// any busy handler or timeout of `db`; a zero wait leaves `db` without one,
// so a lock held elsewhere is refused at once. Call it where `db` is used
// (connections are not shared while it runs).
void set_busy_wait(sqlite3* db, std::chrono::milliseconds wait);

// For the way out of the process: from now on every such wait gives up at
// its next step (SQLITE_BUSY), so a lock another process keeps (one stopped
// with Ctrl-Z) cannot hold up the exit. Thread-safe; cannot be undone.
void end_busy_waits() noexcept;

// The handler set_busy_wait installs, for callers that wrap it: `wait_ms` is
// the wait in milliseconds as an integer in the pointer, `count` SQLite's
// number of earlier calls for the same lock request. Sleeps one step and
// returns 1 (try again), or returns 0 once the wait is over. Thread-safe:
// the start of a wait is kept per thread.
int busy_step(void* wait_ms, int count);

}  // namespace velmora::sqlite
