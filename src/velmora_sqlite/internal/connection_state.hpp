#pragma once
// What a Connection keeps beside its handle: the busy wait it was opened
// with (put back after a checkpoint) and, with the upkeep on, what its WAL
// hook has seen. At a stable address: the hook holds a pointer to it.
#include <chrono>
#include <cstdint>

struct sqlite3;

namespace velmora::sqlite::internal {

struct CommitWatch {
  std::int64_t changes = 0;  // the connection's rows changed up to its last commit
  int checkpointed_at = 0;   // the log's length at this connection's last checkpoint
  int refused_at = 0;        // the log's length when a restart was last refused
  long page_size = 0;        // read from the database's header on first need
};

struct ConnectionState {
  std::chrono::milliseconds busy_wait{0};
  bool watching = false;
  CommitWatch watch;
};

// Installs the commit upkeep of wal_upkeep.hpp on `db` through SQLite's WAL
// hook; release it with unwatch_commits before `db` closes.
void watch_commits(sqlite3* db, ConnectionState& state);
void unwatch_commits(sqlite3* db, ConnectionState& state);

}  // namespace velmora::sqlite::internal
