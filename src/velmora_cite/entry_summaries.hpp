#pragma once
// What the library-wide readers (the listing, the status counts, the
// ranking of citations, the duplicate and citekey tests of new entries)
// take from each entry file, read for many keys at once. A summary is kept
// between calls under the kept-state rule (velmora_common/kept_state.hpp):
// it is used again while its entry file keeps the identity it had before
// it was read (device, inode, size, mtime and ctime), so any change, a
// rename over the file or a rewrite with its old mtime included, makes the
// next read parse the file afresh. Files changed less than a second before
// a read are not kept. Errors are never kept.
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
  std::optional<std::string> doi, arxiv_id, isbn;
  std::string zotero_item_key;  // empty: linked to no Zotero item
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
// checked as read_entry does). Files are read on several threads.
// Thread-safe.
[[nodiscard]] std::vector<SummaryResult> read_entry_summaries(const std::filesystem::path& root,
                                                              std::span<const std::string> keys);

}  // namespace velmora::cite
