#pragma once
// Bringing the library corpus of the unified index in line with the citation
// library: each entry's drafts (library_drafts.hpp) diffed against the
// registry (library_diff.hpp) and the changed ones written as one batch.
//
// Thread-safety: as the batch write (batch_write.hpp); the diff reads the registry
// under its mutex and releases it before the batch begins. The REST start-up
// runs it once, before requests are served.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "velmora_ml/embedder.hpp"
#include "velmora_pdf/pdf_worker_client.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag {

// The log target of the sync's own lines unless the caller names another.
inline constexpr std::string_view kLibrarySyncLogTarget = "velmora_rag";

struct LibrarySyncOptions {
  // PDF words instead of title and authors, through `pdf` (used only when
  // both are set).
  bool extract_pdf_text = false;
  pdf::PdfWorkerClient* pdf = nullptr;
  // The target of the INFO and WARN lines below.
  std::string_view log_target = kLibrarySyncLogTarget;
  // Ends the batch write at its next part (see write_unit_batch).
  std::stop_token stop = {};
};

struct LibrarySyncResult {
  std::size_t entries = 0;  // entry keys listed, unreadable ones included
  std::size_t units = 0;    // drafts built, unchanged ones included
  friend bool operator==(const LibrarySyncResult&, const LibrarySyncResult&) = default;
};

// Opens the library at `library_root` without its lock (failure: INFO "no
// citation library to sync" and 0 and 0), reads every listed entry, diffs
// the drafts against the registry's library rows and writes the changed
// units as one batch, taking out the stale ids and the ids of every changed
// unit and deleting stale rows; a unit whose row is unchanged but whose
// vector or full-text document is missing or of another text (units_held)
// counts as changed, so a deleted `unified.tvim` or `lexical.xapian`, or the
// vector file of an earlier save, is mended by one sync; the vectors, and
// the library documents, that have no row are taken out with the stale
// ids. Then persists the index, after a failed batch too, so the vector
// file holds what the batch wrote (a failure is WARN "persist unified index
// after library sync failed" only). With no drafts at all nothing is
// written or persisted.
//
// An entry whose drafts cannot be built (its file does not read, or its PDF
// extraction fails) is WARN "library unit build failed; skipping" and keeps
// whatever units it has: a passing read or worker fault must not cost the
// index an entry. Only units of entries that are gone, or whose drafts no
// longer include them, are stale.
//
// The diff's and the batch's failures are returned; what the batch applied
// before failing stays applied (each unit whole, see write_unit_batch).
[[nodiscard]] std::expected<LibrarySyncResult, RagError> sync_library_units(UnifiedIndex& index, ml::Embedder& embedder,
                                                                            const std::filesystem::path& library_root,
                                                                            const LibrarySyncOptions& options = {});

}  // namespace velmora::rag
