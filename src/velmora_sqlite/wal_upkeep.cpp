#include "velmora_sqlite/wal_upkeep.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "velmora_sqlite/busy.hpp"
#include "velmora_sqlite/internal/connection_state.hpp"
#include "velmora_sqlite/internal/error_of.hpp"

namespace velmora::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

// The database file as SQLite holds it open. Never open the file anew: on
// Linux closing any descriptor of it drops every POSIX lock this process
// holds on it, SQLite's own included, and another process taking itself for
// the file's last user would then delete the log under this one.
sqlite3_file* main_file(sqlite3* db, const char* name) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, name, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return nullptr;
  return file != nullptr && file->pMethods != nullptr ? file : nullptr;
}

std::int64_t file_size(sqlite3_file* file) {
  sqlite3_int64 size = 0;
  return file->pMethods->xFileSize(file, &size) == SQLITE_OK ? static_cast<std::int64_t>(size) : 0;
}

// Bytes 16-17 of the database header, big-endian; 1 stands for 65536. 0
// while the file holds no header yet (it may still be only in the log).
long page_size_of(sqlite3_file* file) {
  unsigned char b[2] = {0, 0};
  if (file->pMethods->xRead(file, b, 2, 16) != SQLITE_OK) return 0;
  const long size = b[0] << 8 | b[1];
  if (size == 1) return 65536;
  return size >= 512 ? size : 0;
}

// Tries again every step instead of through the busy handler: SQLite's
// checkpoint waits for one reader slot at a time, and a reader that leaves
// it and takes it again at once (another daemon's queries, one after the
// other) would keep it busy past any wait. Each try takes the marks as they
// are then, and between tries the other daemon's writers get the lock.
int checkpoint_until(sqlite3* db, const char* name, int mode, std::chrono::milliseconds wait,
                     std::chrono::milliseconds own_busy_wait) {
  sqlite3_busy_handler(db, nullptr, nullptr);
  const auto deadline = Clock::now() + wait;
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_wal_checkpoint_v2(db, name, mode, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_BUSY || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kBusyStep);
  }
  set_busy_wait(db, own_busy_wait);
  return rc;
}

int after_commit(void* arg, sqlite3* db, const char* name, int pages) {
  auto& state = *static_cast<internal::ConnectionState*>(arg);
  auto& watch = state.watch;
  const std::int64_t changes = sqlite3_total_changes64(db);
  const std::int64_t changed = changes - watch.changes;
  watch.changes = changes;
  // A log that another process's readers keep from starting over stays past
  // kCheckpointPages: checkpoint once per kCheckpointPages written, not
  // after every commit (each one syncs the database file).
  if (pages < watch.checkpointed_at) watch.checkpointed_at = 0;
  if (pages >= watch.checkpointed_at + kCheckpointPages) {
    watch.checkpointed_at = pages;
    const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (sqlite3_file* file = main_file(db, name)) {
      if (watch.page_size == 0) watch.page_size = page_size_of(file);
      const long page = watch.page_size != 0 ? watch.page_size : 4096;
      // Half the database: the log then stays within its size while the
      // restart waits for a reader or two.
      const std::int64_t bound = std::min(kResetBytes, file_size(file) / 2) / page;
      if (pages < watch.refused_at) watch.refused_at = 0;
      // The passive pass copied what readers allow without blocking anyone;
      // the restart then waits only for the readers still in the log. It
      // keeps the file for the next transactions to write over, rather than
      // truncating it for them to grow again.
      if (pages > bound && pages >= watch.refused_at + bound / 4) {
        if (rc == SQLITE_OK &&
            checkpoint_until(db, "main", SQLITE_CHECKPOINT_RESTART, kCheckpointWait, state.busy_wait) == SQLITE_OK) {
          watch.refused_at = 0;
        } else {
          watch.refused_at = pages;
        }
      }
    }
  }
  if (changed >= kBatchCommitRows) std::this_thread::sleep_for(kTurnGap);
  // Anything but OK would fail the statement, whose commit has happened.
  return SQLITE_OK;
}

}  // namespace

namespace internal {

void watch_commits(sqlite3* db, ConnectionState& state) {
  state.watch = CommitWatch{};
  state.watching = true;
  sqlite3_wal_hook(db, after_commit, &state);
}

void unwatch_commits(sqlite3* db, ConnectionState& state) {
  sqlite3_wal_hook(db, nullptr, nullptr);
  state.watching = false;
}

}  // namespace internal

std::expected<void, Error> checkpoint_truncate(Connection& db, std::chrono::milliseconds wait) {
  sqlite3* raw = db.raw();
  if (raw == nullptr) return std::unexpected(Error::closed());
  const int rc = checkpoint_until(raw, "main", SQLITE_CHECKPOINT_TRUNCATE, wait, db.busy_wait());
  if (rc != SQLITE_OK) return std::unexpected(internal::error_of(raw, rc));
  return {};
}

}  // namespace velmora::sqlite
