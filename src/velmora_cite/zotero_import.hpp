#pragma once
// Turning one pulled Zotero item into a new library entry.
#include <expected>
#include <filesystem>

#include "velmora_cite/citekey.hpp"
#include "velmora_cite/error.hpp"
#include "velmora_cite/zotero_item.hpp"
#include "velmora_common/time.hpp"

namespace velmora::cite {

enum class ImportOutcome { Imported, Skipped };

// Writes entries/<key>.toml for `item` (discovered in Zotero, linked to the
// item and its version, audit pending), unless an entry with the same DOI or
// ISBN exists: then Skipped and nothing is touched. The duplicate test and
// the key are `scan`'s, and the entry written is added to it, so a run of
// imports reads the library once. Errors of the duplicate scan, of citekey
// choice and of write_entry come back unchanged. Takes no lock; exclusive
// use of the library is the caller's matter.
[[nodiscard]] std::expected<ImportOutcome, CiteError> import_zotero_item(
    const std::filesystem::path& root, CitekeyScan& scan, const ZoteroItem& item,
    const common::Clock& clock = common::SystemClock{});

// The same with a scan of its own: one item's import.
[[nodiscard]] std::expected<ImportOutcome, CiteError> import_zotero_item(
    const std::filesystem::path& root, const ZoteroItem& item, const common::Clock& clock = common::SystemClock{});

}  // namespace velmora::cite
