#pragma once
// The index's files for two daemons on one root: bringing registry.sqlite's
// -wal back to empty after a bulk write, closing the files at exit (SQLite,
// at the last close of a file, copies its log back and removes it), and
// moving a root of an earlier version, whose full text was an SQLite file,
// over to the full-text directory.
#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>

#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"

namespace velmora::rag {

// How long a checkpoint keeps trying while another daemon's readers or
// writer are in the way.
inline constexpr std::chrono::milliseconds kIndexCheckpointWait{200};

// A truncating checkpoint of registry.sqlite waiting up to
// kIndexCheckpointWait, so its -wal file is empty after a start's or a
// sync's bulk writes. Takes the registry mutex. Busy when a reader or writer
// of another process outlasted the wait (what could be copied is copied,
// and later commits copy the rest). The full text keeps no log.
[[nodiscard]] std::expected<void, RagError> checkpoint_index_files(UnifiedIndex& index);

// For the way out of the process, once nothing writes the index any more:
// checkpoints as above (failures are ignored), then closes every connection
// and reader of the handle (waiting up to 500 ms for those lent out, which
// close as they come back) and the registry; queued full-text changes are
// dropped. Every later call that needs a file fails with "unified index
// closed"; the dense backend stays usable. Safe beside calls still running;
// a second close does nothing more.
void close_index_files(UnifiedIndex& index);

// The earlier full-text file: `lexical.fts5` (SQLite FTS5, table
// `units_fts`) with its -wal and -shm.
inline constexpr const char* kEarlierFullTextFile = "lexical.fts5";

struct EarlierFullText {
  bool found = false;            // lexical.fts5 was there
  std::size_t copied = 0;        // documents written from it into the full-text directory
  bool removed = false;          // it is gone with its -wal and -shm
  bool in_use = false;           // another process had it open: left for a later start
  bool stopped = false;          // a stop came between parts: a later start goes on
};

// Moves a root of an earlier version over, once per root: the documents of
// lexical.fts5 whose unit has a registry row of their text are written into
// the full-text directory (in parts of the batch's size, compared first, so
// a start cut short goes on where it was), and the file is then removed with
// its -wal and -shm unless another process holds it open (found through
// SQLite's own locks, never by opening the file otherwise), when a later
// start removes it. Once it is gone the registry's change log of that
// version (table units_changes and its triggers) goes too. A file that does
// not read is removed without its documents: the index is derived, the
// start-up re-index writes the workspace units again and the library sync
// every library unit whose document is missing. Logs what it did (INFO) and
// what failed (WARN); a stop requested between parts ends it at once.
[[nodiscard]] EarlierFullText move_over_earlier_full_text(UnifiedIndex& index, std::stop_token stop = {});

}  // namespace velmora::rag
