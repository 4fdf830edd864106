#pragma once
// The units of a citation library entry: one "entry" unit of its title and
// authors, or with PDF text on, "pdf_chunk" units of the words of its PDF.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "velmora_cite/records.hpp"
#include "velmora_pdf/pdf_worker_client.hpp"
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

// PDF lines to word windows: the lines joined by blanks and split at Unicode
// white space; up to 480 words give one window, more give windows of 480
// words starting every 416 words, the last one reaching the final word. No
// words, no windows.
inline constexpr std::size_t kChunkWords = 480;
inline constexpr std::size_t kChunkStride = 416;
[[nodiscard]] std::vector<std::string> chunk_words(std::span<const std::string> lines);

}  // namespace velmora::rag
