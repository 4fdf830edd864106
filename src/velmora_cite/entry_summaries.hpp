#pragma once
// What the library-wide readers (the listing, the status counts, the
// ranking of citations) take from each entry file, read for many keys at
// once. A summary is kept between calls and used again while its entry
// file keeps its identity (device, inode, size and time stamps; see
// velmora_common/file_identity.hpp); any change, a rename over the file
// included, makes the next read parse the file afresh. Files changed less
// than a second before a read are not kept, so a rewrite in place within
// one time stamp cannot hide. Errors are never kept.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora_cite/error.hpp"
#include "velmora_cite/records.hpp"

namespace velmora::cite {

struct EntrySummary {
  std::string key;  // recorded inside the entry
  std::string title;
  std::optional<std::string> doi;
  AuditStatus audit_status = AuditStatus::PendingDoi;
  bool pdf_present = false;
  Embeddings embeddings;
  // entry_text(entry, "") : the trimmed title, a blank, the trimmed
  // authors, a blank; entry_text with a body is this followed by the
  // trimmed body.
  std::string text_head;
};

using SummaryResult = std::expected<std::shared_ptr<const EntrySummary>, CiteError>;

// The summaries of entries/<key>.toml for each key, in the order of `keys`,
// each with read_entry's error where it fails (the file is read whole and
// checked as read_entry does). Files are read on several threads. When
// `whole_listing` is true the keys are every key of the library, and what
// is kept for keys no longer listed is dropped. Thread-safe.
[[nodiscard]] std::vector<SummaryResult> read_entry_summaries(const std::filesystem::path& root,
                                                              std::span<const std::string> keys, bool whole_listing);

}  // namespace velmora::cite
