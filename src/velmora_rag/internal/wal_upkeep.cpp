#include "velmora_rag/internal/wal_upkeep.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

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
  Clock::time_point last_commit{};
  long long refused_at = 0;  // the log's size when a reset was last refused
};

long long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

int after_commit(void* arg, sqlite3* db, const char* name, int pages) {
  auto& watch = *static_cast<CommitWatch*>(arg);
  if (pages >= kCheckpointPages) {
    const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    const char* file = sqlite3_db_filename(db, name);
    const long long log = file != nullptr ? file_size(std::string(file) + "-wal") : 0;
    // Half the database: the log then stays within its size while the
    // truncation waits for a reader or two.
    const long long bound = std::min(kResetBytes, file != nullptr ? file_size(file) / 2 : 0);
    if (log < watch.refused_at) watch.refused_at = 0;  // started over meanwhile
    // The passive pass copied what readers allow without blocking anyone;
    // the truncating one then waits only for what is left.
    if (log > bound && log >= watch.refused_at + bound / 4) {
      watch.refused_at = rc == SQLITE_OK && checkpoint_truncate(db) ? 0 : log;
    }
  }
  const auto now = Clock::now();
  const bool in_a_run = now - watch.last_commit < kRunWindow;
  watch.last_commit = now;
  if (in_a_run) std::this_thread::sleep_for(kTurnGap);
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
  // Tries again every step instead of through the busy handler: SQLite's
  // checkpoint waits for one reader slot at a time, and a reader that leaves
  // it and takes it again at once (another daemon's queries, one after the
  // other) would keep it busy past any wait. Each try takes the marks as they
  // are then, and between tries the other daemon's writers get the lock.
  sqlite3_busy_handler(db, nullptr, nullptr);
  const auto deadline = Clock::now() + wait;
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_BUSY || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(common::kSqliteBusyStep);
  }
  common::set_sqlite_busy_wait(db);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

}  // namespace velmora::rag::internal
