#pragma once
// Moving entries between the library and the user's Zotero library on
// request, under the library lock: the whole of cite_sync_zotero. The REST
// mode's background loop (which keeps a sync state file and no lock) is
// another matter.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "velmora_cite/error.hpp"
#include "velmora_cite/zotero_client.hpp"

namespace velmora::cite {

enum class ZoteroSyncDirection { Pull, Push, Both };

struct ZoteroSyncReport {
  std::uint64_t conflicts = 0;  // pulled duplicates plus updates refused with 412
  std::uint64_t pulled = 0;     // pulled items written as new entries
  std::uint64_t pushed = 0;     // entries created plus entries updated in Zotero
  std::uint64_t version = 0;    // the pull's Last-Modified-Version; 0 without a pull
  friend bool operator==(const ZoteroSyncReport&, const ZoteroSyncReport&) = default;
};

// Pull (one request, no `since`), push, or pull then push, against
// `base_url` (the public API unless a test aims it at 127.0.0.1; never
// ZOTERO_BASE_URL, which belongs to the background loop). The secrets path
// and the credentials are resolved before the lock is taken, so their
// failures never touch the library; the lock is then held until the call
// returns, failing at once when another holder has it. A pulled item counts
// as a conflict when import_zotero_item finds it in the library already.
// Pushes go in key order; a 412 is counted and the loop goes on; a 429, a
// 401 or any other failure ends the call, keeping what was written before
// it. NoBaseDirectory when there is no secrets path to read; Cancelled
// when `stop` fires between items.
[[nodiscard]] std::expected<ZoteroSyncReport, CiteError> sync_zotero(const std::filesystem::path& library_root,
                                                                     ZoteroSyncDirection direction,
                                                                     std::string_view base_url = kZoteroDefaultBaseUrl,
                                                                     std::stop_token stop = {});

}  // namespace velmora::cite
