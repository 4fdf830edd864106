#include "velmora_rag/internal/wal_upkeep.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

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

long long file_size(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Bytes 16-17 of the database header, big-endian; 1 stands for 65536.
long page_size_of(const char* path) {
  unsigned char b[2] = {0, 0};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  const bool read = fd >= 0 && ::pread(fd, b, 2, 16) == 2;
  if (fd >= 0) ::close(fd);
  const long size = read ? (b[0] << 8 | b[1]) : 0;
  if (size == 1) return 65536;
  return size >= 512 ? size : 4096;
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
    rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr);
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
    const char* file = sqlite3_db_filename(db, name);
    if (file != nullptr && *file != '\0') {
      if (watch.page_size == 0) watch.page_size = page_size_of(file);
      // Half the database: the log then stays within its size while the
      // restart waits for a reader or two.
      const long long bound = std::min(kResetBytes, file_size(file) / 2) / watch.page_size;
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
