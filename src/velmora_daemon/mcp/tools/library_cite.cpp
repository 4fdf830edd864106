// cite_search and cite_status over the citation library.
#include <nlohmann/json.hpp>

#include "velmora_cite/entry.hpp"
#include "velmora_cite/index.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"
#include "velmora_daemon/mcp/tools/library.hpp"

namespace velmora::daemon::mcp {

namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultSearchLimit = 50;

}  // namespace

// Works in two stages: the index only supplies the matching keys, while the fields of each row
// come from the entry file read afterwards. A key left in the index after its entry has gone
// therefore yields no row instead of an outdated one.
ToolOutcome run_cite_search(const std::filesystem::path& library_root, const CiteSearchArgs& args) {
  auto library = cite::open_library(library_root);
  if (!library) return std::unexpected(cite_error_to_mcp(library.error()));
  // Declared outside the block so that the keys outlive the index connection; they are moved out
  // of the search result just before the block ends.
  std::vector<std::string> keys;
  {
    // The connection is closed before the entry files are read.
    auto index = cite::Index::open(library_root);
    if (!index) return std::unexpected(cite_error_to_mcp(index.error()));
    auto found = cite::search_entry_keys(*index, args.query);
    if (!found) return std::unexpected(cite_error_to_mcp(found.error()));
    keys = std::move(*found);
  }
  // Applied to the keys before any entry is read, so it bounds the file reads as well as the rows.
  // With 60 keys found and no limit given, 50 are looked at; if 3 of those cannot be read, 47 rows
  // come back and the remaining 10 keys are not used to fill up.
  const std::uint64_t limit = args.limit.value_or(kDefaultSearchLimit);
  // The cast cannot lose digits: here the limit is smaller than keys.size(), which is a size_t
  // already.
  if (keys.size() > limit) keys.resize(static_cast<std::size_t>(limit));

  json rows = json::array();
  for (const auto& key : keys) {
    // The index is filled outside this process: its keys are not trusted as
    // file names. Such keys, and entries that cannot be read, still use up
    // the limit.
    if (key_names_no_file(key)) continue;
    auto entry = cite::read_entry(*library, key);
    if (!entry) continue;
    json row = json::object();
    row["authors"] = entry->metadata.authors;
    row["has_pdf"] = entry->pdf.present;
    row["key"] = entry->key;
    row["title"] = entry->metadata.title;
    row["year"] = entry->metadata.year ? json(*entry->metadata.year) : json(nullptr);
    rows.push_back(std::move(row));
  }
  return json_tool_result(rows);
}

ToolOutcome run_cite_status(const std::filesystem::path& library_root) {
  auto library = cite::open_library(library_root);
  if (!library) return std::unexpected(cite_error_to_mcp(library.error()));
  auto keys = cite::list_entry_keys(*library);
  if (!keys) return std::unexpected(cite_error_to_mcp(keys.error()));

  // The first five counters exclude each other, as an entry has one audit status. missing_pdf is
  // separate: a verified entry without a PDF adds one to both verified and missing_pdf.
  std::uint64_t verified = 0, verified_non_doi = 0, no_doi = 0, pending_doi = 0, drifted = 0, missing_pdf = 0;
  for (const auto& key : *keys) {
    auto entry = cite::read_entry(*library, key);
    // Leaves before any total is written, so a caller gets counts over all listed entries or none.
    // The search above skips such an entry instead.
    if (!entry) return std::unexpected(cite_error_to_mcp(entry.error()));
    switch (entry->audit_status) {
      case cite::AuditStatus::Verified: ++verified; break;
      case cite::AuditStatus::VerifiedNonDoi: ++verified_non_doi; break;
      case cite::AuditStatus::NoDoi: ++no_doi; break;
      case cite::AuditStatus::PendingDoi: ++pending_doi; break;
      case cite::AuditStatus::DriftDetected: ++drifted; break;
      default: break;  // the other statuses have no count of their own
    }
    // Kept outside the switch so that entries whose status has no counter are still checked for
    // their PDF. For the same reason missing_pdf can be larger than the five status counts
    // together.
    if (!entry->pdf.present) ++missing_pdf;
  }
  return json_tool_result(json{{"drifted", drifted},
                               {"missing_pdf", missing_pdf},
                               {"no_doi", no_doi},
                               {"pending_doi", pending_doi},
                               {"verified", verified},
                               {"verified_non_doi", verified_non_doi}});
}

}  // namespace velmora::daemon::mcp
