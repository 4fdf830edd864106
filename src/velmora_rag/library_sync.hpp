#pragma once
// Bringing the library corpus of the unified index in line with the citation
// library: one "entry" unit per entry (title and authors), or with PDF text
// on, "pdf_chunk" units of the entry's PDF words.
//
// Thread-safety: as the batch write (sync.hpp); the diff reads the registry
// under its mutex and releases it before the batch begins. The REST start-up
// runs it once, before requests are served.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora_cite/records.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_pdf/pdf_worker_client.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag {

// "<title> <authors joined by \" and \">", trimmed of Unicode white space;
// empty for an entry with neither.
[[nodiscard]] std::string library_entry_text(const cite::Entry& entry);

// The drafts of one entry stored under `key`: with `pdf` set, the PDF record
// present with a path, the worker's lines of that path (as stored, 5 s)
// cut into word windows; otherwise, or when the PDF yields no word, one
// "entry" draft of library_entry_text. A failed extraction is the worker's
// error text (the entry then contributes nothing).
[[nodiscard]] std::expected<std::vector<UnitDraft>, std::string> library_entry_drafts(const std::string& key,
                                                                                      const cite::Entry& entry,
                                                                                      pdf::PdfWorkerClient* pdf);

// Opens the library at `library_root` (failure: INFO "no citation library to
// sync" and 0), reads every listed entry (an unreadable one, or one whose PDF
// extraction fails, is WARN "library unit build failed; skipping" and gives
// no unit), diffs the drafts against the registry's library rows and writes
// the changed units as one batch, taking out stale and replaced ids and
// deleting stale rows; then persists the index (a failure is WARN "persist
// unified index after library sync failed" only). With no drafts at all
// nothing is written or persisted. `pdf` is used only with
// `extract_pdf_text` on. Returns the number of drafts built, unchanged ones
// included; the diff's and the batch's failures are returned.
[[nodiscard]] std::expected<std::size_t, RagError> sync_library_units(UnifiedIndex& index, ml::Embedder& embedder,
                                                                      const std::filesystem::path& library_root,
                                                                      bool extract_pdf_text,
                                                                      pdf::PdfWorkerClient* pdf = nullptr);

}  // namespace velmora::rag
