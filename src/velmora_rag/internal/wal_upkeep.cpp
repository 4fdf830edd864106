#include "velmora_rag/internal/wal_upkeep.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "velmora_common/sqlite_busy.hpp"
#include "velmora_rag/internal/sqlite.hpp"

namespace velmora::rag::internal {

namespace {

using Clock = std::chrono::steady_clock;

struct CommitWatch {
  sqlite3_int64 changes = 0;  // the connection's rows changed up to its last commit
  int checkpointed_at = 0;    // the log's length at this connection's last checkpoint
  int refused_at = 0;         // the log's length when a restart was last refused
  long page_size = 0;         // read from the database's header on first need
};

// The database file as SQLite holds it open. Never open the file anew: on
// Linux closing any descriptor of it drops every POSIX lock this process
// holds on it, SQLite's own included, and another process taking itself for
// the file's last user would then delete the log under this one.
sqlite3_file* main_file(sqlite3* db, const char* name) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, name, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return nullptr;
  return file != nullptr && file->pMethods != nullptr ? file : nullptr;
}

long long file_size(sqlite3_file* file) {
  sqlite3_int64 size = 0;
  return file->pMethods->xFileSize(file, &size) == SQLITE_OK ? static_cast<long long>(size) : 0;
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

std::expected<void, RagError> checkpoint_until(sqlite3* db, int mode, std::chrono::milliseconds wait) {
  // Tries again every step instead of through the busy handler: SQLite's
  // checkpoint waits for one reader slot at a time, and a reader that leaves
  // it and takes it again at once (another daemon's queries, one after the
  // other) would keep it busy past any wait. Each try takes the marks as they
  // are then, and between tries the other daemon's writers get the lock.
  sqlite3_busy_handler(db, nullptr, nullptr);
  const auto deadline = Clock::now() + wait;
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_wal_checkpoint_v2(db, "main", mode, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_BUSY || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(common::kSqliteBusyStep);
  }
  common::set_sqlite_busy_wait(db);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

int after_commit(void* arg, sqlite3* db, const char* name, int pages) {
  auto& watch = *static_cast<CommitWatch*>(arg);
  const sqlite3_int64 changes = sqlite3_total_changes64(db);
  const sqlite3_int64 changed = changes - watch.changes;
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
      const long long bound = std::min(kResetBytes, file_size(file) / 2) / page;
      if (pages < watch.refused_at) watch.refused_at = 0;
      // The passive pass copied what readers allow without blocking anyone;
      // the restart then waits only for the readers still in the log. It
      // keeps the file for the next transactions to write over, rather than
      // truncating it for them to grow again.
      if (pages > bound && pages >= watch.refused_at + bound / 4) {
        if (rc == SQLITE_OK && checkpoint_until(db, SQLITE_CHECKPOINT_RESTART, kCheckpointWait)) {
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

// The watches installed: a connection opened elsewhere carries SQLite's own
// hook, whose argument is no CommitWatch. Never destroyed, so a connection
// closed by a static destructor still finds it.
struct Watches {
  std::mutex mu;
  std::unordered_set<CommitWatch*> live;
};
Watches& watches() {
  static auto* w = new Watches;
  return *w;
}

}  // namespace

void watch_commits(sqlite3* db) {
  auto watch = std::make_unique<CommitWatch>();
  auto& w = watches();
  std::lock_guard lock(w.mu);
  sqlite3_wal_hook(db, after_commit, watch.get());
  w.live.insert(watch.release());
}

void unwatch_commits(sqlite3* db) {
  auto* previous = static_cast<CommitWatch*>(sqlite3_wal_hook(db, nullptr, nullptr));
  auto& w = watches();
  std::lock_guard lock(w.mu);
  if (w.live.erase(previous) != 0) delete previous;
}

std::expected<void, RagError> checkpoint_truncate(sqlite3* db, std::chrono::milliseconds wait) {
  return checkpoint_until(db, SQLITE_CHECKPOINT_TRUNCATE, wait);
}

}  // namespace velmora::rag::internal
