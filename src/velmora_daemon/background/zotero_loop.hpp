#pragma once
// The REST mode's background Zotero pull: at once and then every interval,
// the items changed in the user's Zotero library since the version stored in
// <library>/zotero_sync_state.json are offered to the library as new
// entries, and the version the pull reached is stored. It only reads from
// Zotero and takes no library lock. Best effort: a failed tick is logged
// (target velmora_daemon::sync) and the next one tries again.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmora_common/error_chain.hpp"

namespace velmora::daemon::background {

inline constexpr std::string_view kZoteroSyncLogTarget = "velmora_daemon::sync";
inline constexpr std::string_view kZoteroSyncStateFile = "zotero_sync_state.json";

// What the loop keeps from its start.
struct ZoteroLoopSettings {
  std::chrono::steady_clock::duration interval;
  std::filesystem::path library_dir;
  std::filesystem::path secrets_path;
};

// The start-up step: nothing (and nothing logged) unless
// VELMORA_ZOTERO_POLL_SECS holds a positive interval ("+" allowed, nothing
// else). Then library_dir and secrets_path, whose base-directory error is
// returned, and INFO "starting background Zotero sync loop" with `secs`
// (target velmora_daemon).
[[nodiscard]] std::expected<std::optional<ZoteroLoopSettings>, common::ErrorChain> zotero_loop_start();

// The state file's text: "{\n  \"last_pull_version\": N\n}", no final
// line feed.
[[nodiscard]] std::string zotero_sync_state_text(std::uint64_t last_pull_version);

// `last_pull_version` of the state file in `library_dir` when the file reads
// and is a JSON object whose `last_pull_version` is an unsigned integer
// (other members ignored); absent otherwise.
[[nodiscard]] std::optional<std::uint64_t> read_zotero_sync_state(const std::filesystem::path& library_dir);

struct ZoteroTickCounts {
  std::uint64_t imported = 0;  // written as new entries
  std::uint64_t existing = 0;  // already in the library
  std::uint64_t skipped = 0;   // import failed
  std::uint64_t version = 0;   // stored as last_pull_version
  friend bool operator==(const ZoteroTickCounts&, const ZoteroTickCounts&) = default;
};

// One tick: opens the library (creating its folders), takes the endpoint and
// credentials (ZOTERO_BASE_URL set: it as given, ZOTERO_USER_ID else "0",
// ZOTERO_API_KEY else "", the secrets file unread; otherwise the public API
// with resolve_zotero_credentials), pulls every page changed since the
// stored version, offers each item to import_zotero_item, and writes the
// state file atomically. An item already linked to an entry, or matching one
// by DOI or ISBN, counts as existing and is left alone. Logs INFO "zotero
// incremental sync" with the counts, or WARN "zotero sync tick failed; will
// retry" with the failure, which is also returned. A stop ends a request in
// flight; the tick then returns the failure without logging it.
std::expected<ZoteroTickCounts, std::string> zotero_sync_tick(const std::filesystem::path& library_dir,
                                                              const std::filesystem::path& secrets_path,
                                                              std::stop_token stop = {});

// Ticks on the interval, the first at once, until `stop` is requested.
void zotero_sync_loop(std::stop_token stop, const ZoteroLoopSettings& settings);

}  // namespace velmora::daemon::background
