#pragma once
// What a connection opened with OpenOptions::wal_upkeep does after each of
// its commits, in place of SQLite's own auto-checkpoint (through SQLite's
// WAL hook). Two daemons on one root share these files:
//   - for every kCheckpointPages pages the log grew by since its last one,
//     a passive checkpoint, as SQLite's own would run (which, in a log kept
//     long, runs after every commit);
//   - once the log is longer than half its database or kResetBytes, a
//     restarting checkpoint that tries for up to kCheckpointWait: the next
//     transactions write the file over from its start. A passive checkpoint
//     lets the log start over only when no reader is in it, so another
//     process that is always reading somewhere in it keeps the file growing
//     with every transaction. After a refusal the next try waits until the
//     log has grown by another quarter of that bound;
//   - after a commit that changed at least kBatchCommitRows rows (one of a
//     batch's transactions, which held the file for a while), a pause of
//     kTurnGap: another process's writer waiting for the file (retrying
//     every quarter of a millisecond) takes its turn in it, instead of
//     waiting behind the batch's next transaction, and the next, and so on.
// And at the end of a bulk write, checkpoint_truncate empties the log.
#include <chrono>
#include <cstdint>
#include <expected>

#include "velmora_sqlite/connection.hpp"
#include "velmora_sqlite/error.hpp"

namespace velmora::sqlite {

inline constexpr int kCheckpointPages = 1000;
inline constexpr std::int64_t kResetBytes = 16LL << 20;
inline constexpr std::chrono::milliseconds kCheckpointWait{50};
inline constexpr int kBatchCommitRows = 256;
inline constexpr std::chrono::milliseconds kTurnGap{2};
// For a connection with the upkeep: a log that starts over is cut back to
// this (a log restarted at kResetBytes stays about that long, for the next
// transactions to write over).
inline constexpr std::int64_t kJournalSizeLimit = kResetBytes;

// A truncating checkpoint of `db`'s main file, tried again every busy step
// for up to `wait` while the writer lock or a reader is in the way (the
// writer lock is free between tries); the connection's own busy wait is put
// back afterwards. On success the -wal file is empty. SQLite's error
// otherwise (busy when a reader or writer outlasted the wait; what could be
// copied is copied); Error::closed() on a closed connection. Not inside a
// transaction of `db`.
[[nodiscard]] std::expected<void, Error> checkpoint_truncate(Connection& db,
                                                             std::chrono::milliseconds wait = kCheckpointWait);

}  // namespace velmora::sqlite
