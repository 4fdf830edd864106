/*
 * Maps one pulled item to metadata, lets the scan pick a citekey or report an entry that already
 * exists, and writes a file only for a new key. The scan is the state a run of imports shares: an
 * entry joins it once written, so a later item with the same DOI or ISBN is skipped without
 * another read of the library.
 */
#include "velmora_cite/zotero_import.hpp"

#include "velmora_cite/citekey.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_text.hpp"

namespace velmora::cite {

std::expected<ImportOutcome, CiteError> import_zotero_item(const std::filesystem::path& root, CitekeyScan& scan,
                                                           const ZoteroItem& item, const common::Clock& clock) {
  Metadata metadata = zotero_item_to_metadata(item);

  auto chosen = scan.choose(citekey_input(metadata), metadata.doi, metadata.isbn);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (std::holds_alternative<CitekeyExisting>(*chosen)) return ImportOutcome::Skipped;

  // One clock reading serves created_at, updated_at and the provenance, so the three agree
  // exactly.
  const auto now = clock.now();
  Entry entry;
  entry.schema_version = 1;
  entry.key = std::get<CitekeyNew>(*chosen).key;
  entry.audit_status = AuditStatus::PendingDoi;
  entry.created_at = now;
  entry.updated_at = now;
  entry.metadata = std::move(metadata);
  entry.provenance = Provenance{DiscoveredBy::Zotero, now, SourceOfTruth::Zotero};
  entry.zotero = ZoteroLink{true, item.key, std::nullopt, item.version};
  entry.citekey_algorithm_version = kCitekeyAlgorithmVersion;
  if (auto w = write_entry(root, entry); !w) return std::unexpected(std::move(w.error()));
  // Comes after the write, so a failed write leaves no phantom key in the scan; reads from `entry`
  // because `metadata` was moved into it.
  scan.added(entry.key, entry.metadata, entry.zotero.item_key);
  return ImportOutcome::Imported;
}

std::expected<ImportOutcome, CiteError> import_zotero_item(const std::filesystem::path& root, const ZoteroItem& item,
                                                           const common::Clock& clock) {
  auto scan = CitekeyScan::of(root);
  return import_zotero_item(root, scan, item, clock);
}

}  // namespace velmora::cite
