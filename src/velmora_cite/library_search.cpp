/*
 * Answers key-prefix searches and health counts for the library under a root folder. Both paths
 * begin with open_library and hand its error back unchanged. A search takes candidate keys from
 * the index and then reads the entry files, so the index decides what matches and the files decide
 * what is returned. The counts bypass the index and walk the keys listed from the library itself.
 */
#include "velmora_cite/library_search.hpp"

#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_summaries.hpp"
#include "velmora_cite/index.hpp"
#include "velmora_cite/library.hpp"

namespace velmora::cite {

std::expected<std::vector<Entry>, CiteError> search_library(const std::filesystem::path& root, std::string_view query,
                                                            std::uint64_t limit) {
  auto library = open_library(root);
  if (!library) return std::unexpected(std::move(library.error()));
  std::vector<std::string> keys;
  {
    auto index = Index::open(root);
    if (!index) return std::unexpected(std::move(index.error()));
    auto found = search_entry_keys(*index, query);
    if (!found) return std::unexpected(std::move(found.error()));
    keys = std::move(*found);
  }
  // Cut before reading, so with limit 2 and a first key that cannot be read, one entry comes back
  // even if more keys matched. The cast cannot lose bits, as limit is below keys.size() here.
  if (keys.size() > limit) keys.resize(static_cast<std::size_t>(limit));

  std::vector<Entry> entries;
  for (const auto& key : keys) {
    // read_entry refuses a key holding a path separator without opening
    // anything.
    auto entry = read_entry(*library, key);
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<LibraryStatus, CiteError> library_status(const std::filesystem::path& root) {
  auto library = open_library(root);
  if (!library) return std::unexpected(std::move(library.error()));
  auto keys = list_entry_keys(*library);
  if (!keys) return std::unexpected(std::move(keys.error()));

  LibraryStatus status;
  for (auto& read : read_entry_summaries(root, *keys)) {
    if (!read) return std::unexpected(std::move(read.error()));
    // The first dereference unwraps the expected, the second follows the handle to the summary.
    const EntrySummary& entry = **read;
    switch (entry.audit_status) {
      case AuditStatus::Verified: ++status.verified; break;
      case AuditStatus::VerifiedNonDoi: ++status.verified_non_doi; break;
      case AuditStatus::NoDoi: ++status.no_doi; break;
      case AuditStatus::PendingDoi: ++status.pending_doi; break;
      case AuditStatus::DriftDetected: ++status.drifted; break;
      default: break;
    }
    // Outside the switch, so one entry may count twice: a verified one without its PDF raises both
    // verified and missing_pdf.
    if (!entry.pdf_present) ++status.missing_pdf;
  }
  return status;
}

}  // namespace velmora::cite
