/*
 * Runs one sync in a fixed order: credentials, library lock, client, pull, push. Pull and push
 * fill one report between them, and the first failure or a stop request ends the call with an
 * error in place of the report. Entries written before that point stay on disk. Pull imports items
 * through a single library scan, while push sends each enabled entry and then records the
 * resulting key and version in its file.
 */
#include "velmora_cite/zotero_sync.hpp"

#include <optional>

#include "velmora_cite/citekey.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_cite/secrets.hpp"
#include "velmora_cite/zotero_import.hpp"
#include "velmora_cite/zotero_item.hpp"
#include "velmora_common/time.hpp"
#include "velmora_paths/paths.hpp"

namespace velmora::cite {

namespace {

using Failed = std::unexpected<ZoteroSyncError>;

// Asks for all items, not just changes, because no version is kept between calls; items imported
// earlier are meant to come back as Skipped and count as conflicts.
std::expected<void, ZoteroSyncError> pull(const ZoteroClient& client, const std::filesystem::path& root,
                                          ZoteroSyncReport& report, const std::stop_token& stop) {
  auto pulled = zotero_pull(client, std::nullopt);
  if (!pulled) return Failed(std::move(pulled.error()));
  report.version = pulled->version;
  // The library is read once; each entry written joins what was read.
  std::optional<CitekeyScan> scan;
  for (const auto& item : pulled->items) {
    if (stop.stop_requested()) return Failed(Cancelled{});
    // Made on the first item, so an empty pull never reads the library.
    if (!scan) scan = CitekeyScan::of(root);
    auto imported = import_zotero_item(root, *scan, item);
    if (!imported) return Failed(std::move(imported.error()));
    if (*imported == ImportOutcome::Skipped) ++report.conflicts;
    else ++report.pulled;
  }
  return {};
}

// What a push must record in the entry: the item's key, new or unchanged, and the version the
// reply gave.
struct Pushed {
  std::string key;
  std::uint64_t version = 0;
};

// Creates or updates the entry's Zotero item; none when Zotero refused the
// update as based on an older version (412).
std::expected<std::optional<Pushed>, CiteError> push_one(const ZoteroClient& client, const Entry& entry) {
  const nlohmann::json item = metadata_to_zotero_item(entry.metadata);
  if (entry.zotero.item_key.empty()) {
    auto slot = zotero_create_item(client, item);
    if (!slot) return std::unexpected(std::move(slot.error()));
    return Pushed{std::move(slot->key), slot->version};
  }
  // The version from the last push is the condition of the update: if the item has changed in
  // Zotero since, the reply is 412 and nothing is overwritten there.
  auto version = zotero_update_item(client, entry.zotero.item_key, item, entry.zotero.last_pushed_version);
  if (!version) {
    // A refusal is returned as an empty value, not an error, so that push can count it and go on.
    if (version.error().kind() == CiteError::Kind::ZoteroConflict) return std::optional<Pushed>{};
    return std::unexpected(std::move(version.error()));
  }
  return Pushed{entry.zotero.item_key, *version};
}

std::expected<void, ZoteroSyncError> push(const ZoteroClient& client, const Library& lib, ZoteroSyncReport& report,
                                          const std::stop_token& stop) {
  auto keys = list_entry_keys(lib);
  if (!keys) return Failed(std::move(keys.error()));
  std::uint64_t created = 0, updated = 0, refused = 0;
  for (const auto& key : *keys) {
    // The stop test stands before the request and nowhere between request and write. Stopping in
    // between would lose the key of an item just created, and the next push would create it a
    // second time.
    if (stop.stop_requested()) return Failed(Cancelled{});
    auto entry = read_entry(lib, key);
    if (!entry) return Failed(std::move(entry.error()));
    if (!entry->zotero.sync_enabled) continue;
    const bool create = entry->zotero.item_key.empty();
    auto pushed = push_one(client, *entry);
    if (!pushed) return Failed(std::move(pushed.error()));
    if (!*pushed) {
      ++refused;
      continue;
    }
    // Read again just before writing: a writer without the lock (the
    // ranking tool recording an embedding) may have rewritten the file
    // while the request ran.
    auto current = read_entry(lib, key);
    if (!current) return Failed(std::move(current.error()));
    // Only the link fields and updated_at change on the fresh copy, so whatever else another
    // writer stored in the meantime survives.
    current->zotero.item_key = std::move((*pushed)->key);
    current->zotero.last_pushed_at = common::now_utc();
    current->zotero.last_pushed_version = (*pushed)->version;
    current->updated_at = common::now_utc();
    if (auto w = write_entry(lib, *current); !w) return Failed(std::move(w.error()));
    // `create` was judged on the entry as first read; `current` has an item key by now in both
    // cases.
    ++(create ? created : updated);
  }
  report.pushed = created + updated;
  // Added, not assigned, because a pull before this push may have counted duplicates already.
  report.conflicts += refused;
  return {};
}

}  // namespace

std::expected<ZoteroSyncReport, ZoteroSyncError> sync_zotero(const std::filesystem::path& library_root,
                                                             ZoteroSyncDirection direction, std::string_view base_url,
                                                             std::stop_token stop) {
  // Each test excludes the opposite direction, so Both passes the two of them.
  const bool do_pull = direction != ZoteroSyncDirection::Push;
  const bool do_push = direction != ZoteroSyncDirection::Pull;

  auto secrets = paths::secrets_path();
  if (!secrets) return Failed(NoBaseDirectory{secrets.error().message()});
  auto credentials = resolve_zotero_credentials(*secrets);
  if (!credentials) return Failed(std::move(credentials.error()));

  // Held until this function returns, whatever it returns.
  auto lib = open_library_locked(library_root);
  if (!lib) return Failed(std::move(lib.error()));

  const ZoteroClient client = new_zotero_client(base_url, credentials->user_id, credentials->api_key);
  ZoteroSyncReport report;
  if (do_pull) {
    if (auto r = pull(client, lib->root(), report, stop); !r) return Failed(std::move(r.error()));
  }
  if (do_push) {
    // Catches a stop that came during the last import, and gives Cancelled even when there is no
    // entry to push.
    if (stop.stop_requested()) return Failed(Cancelled{});
    if (auto r = push(client, *lib, report, stop); !r) return Failed(std::move(r.error()));
  }
  return report;
}

}  // namespace velmora::cite
