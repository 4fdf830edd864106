#pragma once
// cite_sync_zotero: moving entries between the citation library and the
// user's Zotero library, under the library lock.
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "velmora_cite/zotero_client.hpp"
#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/tool_result.hpp"

namespace velmora::daemon::mcp {

// Tests aim the base URL at 127.0.0.1; the tool itself never reads
// ZOTERO_BASE_URL (that belongs to the background loop).
struct ZoteroSyncSettings {
  std::string base_url{cite::kZoteroDefaultBaseUrl};
};

struct ZoteroSyncReport {
  std::uint64_t conflicts = 0;  // pulled duplicates plus updates refused with 412
  std::uint64_t pulled = 0;     // pulled items written as new entries
  std::uint64_t pushed = 0;     // entries created plus entries updated in Zotero
  std::uint64_t version = 0;    // the pull's Last-Modified-Version; 0 without a pull
  friend bool operator==(const ZoteroSyncReport&, const ZoteroSyncReport&) = default;
};

// Pull (the default), push, or pull then push. The secrets path and the
// credentials are resolved before the lock is taken, so their failures
// never touch the library; the lock is then held until the call returns,
// failing at once when another holder has it. A pulled item counts as a
// conflict when import_zotero_item finds its DOI (else its ISBN) in the
// library already. Pushes go in key order; a 412 is counted and the loop
// goes on; a 429, a 401 or any other failure ends the call, keeping what
// was written before it. Errors: -32603 kind "no_velmora_root" for no base
// directory, the library's and the client's errors through
// cite_error_to_mcp, -32603 "request cancelled" when `stop` fires.
[[nodiscard]] ToolOutcome run_cite_sync_zotero(const std::filesystem::path& library_root,
                                               const ZoteroSyncSettings& settings, const CiteSyncZoteroArgs& args,
                                               std::stop_token stop = {});

}  // namespace velmora::daemon::mcp
