/*
 * Brings the local citation library and a Zotero library into step. Credentials are resolved
 * first, then the library is opened under its lock, and pull, push or both run, in that order.
 * Both halves fill one ZoteroSyncReport, which becomes the answer when neither fails. After a
 * push, the entry stores the item key and version Zotero returned; the next push uses the key to
 * choose between create and update, and the version to detect a conflict.
 */
#include "velmora_daemon/mcp/tools/cite_sync_zotero.hpp"

#include <optional>

#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_cite/secrets.hpp"
#include "velmora_cite/zotero_import.hpp"
#include "velmora_common/time.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"
#include "velmora_paths/paths.hpp"

namespace velmora::daemon::mcp {

namespace {

using cite::CiteError;

McpError cancelled() { return plain_error(codes::kInternalError, "request cancelled"); }

// A stop or an error between items leaves the items already imported in place; the counts so far
// are lost, because the caller then returns the error and not the report.
std::expected<void, McpError> pull(const cite::ZoteroClient& client, const std::filesystem::path& root,
                                   ZoteroSyncReport& report, const std::stop_token& stop) {
  auto pulled = cite::zotero_pull(client, std::nullopt);
  if (!pulled) return std::unexpected(cite_error_to_mcp(pulled.error()));
  report.version = pulled->version;
  for (const auto& item : pulled->items) {
    if (stop.stop_requested()) return std::unexpected(cancelled());
    auto imported = cite::import_zotero_item(root, item);
    if (!imported) return std::unexpected(cite_error_to_mcp(imported.error()));
    // An item the import skipped is counted as a conflict, the same counter that refused updates
    // go to in push.
    if (*imported == cite::ImportOutcome::Skipped) ++report.conflicts;
    else ++report.pulled;
  }
  return {};
}

// What Zotero assigned to the item, to be copied into the entry by push.
struct Pushed {
  std::string key;
  std::uint64_t version = 0;
};

// Creates or updates the entry's Zotero item; none when Zotero refused the
// update as based on an older version (412).
std::expected<std::optional<Pushed>, CiteError> push_one(const cite::ZoteroClient& client, const cite::Entry& entry) {
  const nlohmann::json item = cite::metadata_to_zotero_item(entry.metadata);
  // An empty item key marks an entry with no Zotero item yet, so it is created; otherwise the item
  // is updated against the version last pushed.
  if (entry.zotero.item_key.empty()) {
    auto slot = cite::zotero_create_item(client, item);
    if (!slot) return std::unexpected(std::move(slot.error()));
    return Pushed{std::move(slot->key), slot->version};
  }
  auto version = cite::zotero_update_item(client, entry.zotero.item_key, item, entry.zotero.last_pushed_version);
  if (!version) {
    // Returned as an empty success so that one conflicting entry does not end the loop over the
    // others.
    if (version.error().kind() == CiteError::Kind::ZoteroConflict) return std::optional<Pushed>{};
    return std::unexpected(std::move(version.error()));
  }
  return Pushed{entry.zotero.item_key, *version};
}

std::expected<void, McpError> push(const cite::ZoteroClient& client, const cite::Library& lib,
                                   ZoteroSyncReport& report, const std::stop_token& stop) {
  auto keys = cite::list_entry_keys(lib);
  if (!keys) return std::unexpected(cite_error_to_mcp(keys.error()));
  std::uint64_t created = 0, updated = 0, refused = 0;
  for (const auto& key : *keys) {
    if (stop.stop_requested()) return std::unexpected(cancelled());
    auto entry = cite::read_entry(lib, key);
    if (!entry) return std::unexpected(cite_error_to_mcp(entry.error()));
    // Entries with sync turned off are passed over and appear in none of the counts.
    if (!entry->zotero.sync_enabled) continue;
    // Taken from the entry as it was before the request, because the key is filled in below and
    // would then no longer tell a create from an update.
    const bool create = entry->zotero.item_key.empty();
    auto pushed = push_one(client, *entry);
    if (!pushed) return std::unexpected(cite_error_to_mcp(pushed.error()));
    if (!*pushed) {
      ++refused;
      continue;
    }
    // Read again just before writing: a writer without the lock (the
    // ranking tool recording an embedding) may have rewritten the file
    // while the request ran.
    auto current = cite::read_entry(lib, key);
    if (!current) return std::unexpected(cite_error_to_mcp(current.error()));
    // Saved before the next entry is handled, so a later stop or error keeps this link. Without
    // the key the next push would create a second item.
    current->zotero.item_key = std::move((*pushed)->key);
    current->zotero.last_pushed_at = common::now_utc();
    current->zotero.last_pushed_version = (*pushed)->version;
    current->updated_at = common::now_utc();
    if (auto w = cite::write_entry(lib, *current); !w) return std::unexpected(cite_error_to_mcp(w.error()));
    ++(create ? created : updated);
  }
  report.pushed = created + updated;
  // Added, not assigned, because a pull in the same call may have counted already: 2 skipped and 1
  // refused give 3.
  report.conflicts += refused;
  return {};
}

}  // namespace

ToolOutcome run_cite_sync_zotero(const std::filesystem::path& library_root, const ZoteroSyncSettings& settings,
                                 const CiteSyncZoteroArgs& args, std::stop_token stop) {
  const ZoteroDirection direction = args.direction.value_or(ZoteroDirection::Pull);
  // Each test excludes the opposite direction, so Both passes the two of them: Pull gives true and
  // false, Push false and true.
  const bool do_pull = direction != ZoteroDirection::Push;
  const bool do_push = direction != ZoteroDirection::Pull;

  auto secrets = paths::secrets_path();
  if (!secrets)
    return std::unexpected(kind_error(codes::kInternalError,
                                      "could not resolve secrets path: " + secrets.error().message(),
                                      "no_velmora_root"));
  // Done before the library is opened, so a call without usable credentials fails without taking
  // the lock.
  auto credentials = cite::resolve_zotero_credentials(*secrets);
  if (!credentials) return std::unexpected(cite_error_to_mcp(credentials.error()));

  // Held until this function returns, whatever it returns.
  auto lib = cite::open_library_locked(library_root);
  if (!lib) return std::unexpected(cite_error_to_mcp(lib.error()));

  const cite::ZoteroClient client =
      cite::new_zotero_client(settings.base_url, credentials->user_id, credentials->api_key);
  ZoteroSyncReport report;
  if (do_pull) {
    if (auto r = pull(client, lib->root(), report, stop); !r) return std::unexpected(std::move(r.error()));
  }
  // push lists the keys afresh, so entries the pull has just imported are considered in the same
  // call.
  if (do_push) {
    if (stop.stop_requested()) return std::unexpected(cancelled());
    if (auto r = push(client, *lib, report, stop); !r) return std::unexpected(std::move(r.error()));
  }
  // The version is set by the pull alone; after a push-only call it still has the report's initial
  // value.
  return json_tool_result({{"conflicts", report.conflicts},
                           {"pulled", report.pulled},
                           {"pushed", report.pushed},
                           {"version", report.version}});
}

}  // namespace velmora::daemon::mcp
