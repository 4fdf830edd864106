#pragma once
// The index's two SQLite files (registry.sqlite, lexical.fts5) for two
// daemons on one root: bringing their -wal files back to empty after a bulk
// write, and closing them at exit so that SQLite, at the last close of a file,
// copies its log back and removes it.
#include <chrono>
#include <expected>

#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"

namespace velmora::rag {

// How long a checkpoint of these keeps trying while another daemon's
// readers or writer are in the way.
inline constexpr std::chrono::milliseconds kIndexCheckpointWait{200};

// A truncating checkpoint of registry.sqlite, then of lexical.fts5, each
// waiting up to kIndexCheckpointWait, so both -wal files are empty after a
// start's or a sync's bulk writes. Takes the registry mutex, then the
// full-text writer mutex. The first failure after trying both (busy when a
// reader or writer of another process outlasted the wait; what could be
// copied is copied, and later commits copy the rest). Skips the full-text
// file while this handle holds queued changes.
[[nodiscard]] std::expected<void, RagError> checkpoint_index_files(UnifiedIndex& index);

// For the way out of the process, once nothing writes the index any more:
// checkpoints as above (failures are ignored), then closes every connection
// of the handle: the read connections (waiting up to 500 ms for those lent
// out, which close as they come back), the full-text writer (queued changes
// are dropped) and the registry. Every later call that needs a connection
// fails with "unified index closed"; the dense backend stays usable. Safe
// beside calls still running; a second close does nothing more.
void close_index_files(UnifiedIndex& index);

}  // namespace velmora::rag
