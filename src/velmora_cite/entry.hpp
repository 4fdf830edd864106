#pragma once
// Entry files: entries/<key>.toml under the library root.
//
// File form: top-level lines schema_version, key, audit_status, created_at,
// updated_at, `audits = []` (only when there are no audits),
// citekey_algorithm_version; then, each header after one blank line,
// [metadata], [pdf], one [[supplements]] per supplement, [provenance],
// [zotero], one [[audits]] per event, [embeddings]. Absent optional values
// leave no line; arrays of two or more elements go one element a line;
// date-times are quoted RFC 3339 strings in UTC with the fewest fraction
// digits (none, 3, 6 or 9). Every line ends with LF.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora_cite/error.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_cite/records.hpp"

namespace velmora::cite {

// Reads entries/<key>.toml. EntryNotFound (without touching the disk) when
// the key holds "/", "\", ":" or a NUL, and when the file's status cannot
// be queried; Io when it cannot be read or is not UTF-8; TomlParse (with the
// file's path) when it is not a valid entry. Unknown keys are ignored. The
// `key` inside the file is returned as read, not compared with `key`.
[[nodiscard]] std::expected<Entry, CiteError> read_entry(const std::filesystem::path& root, std::string_view key);
[[nodiscard]] inline std::expected<Entry, CiteError> read_entry(const Library& library, std::string_view key) {
  return read_entry(library.root(), key);
}

// Writes the entry to the file named after its own `key`, through a unique
// temporary sibling (not ending in ".toml") renamed over the target, so a
// reader or a crash sees the old file or the new one. InvalidCitekey when the
// key is not one plain file name (check_file_key); TomlSerialise when a
// value has no TOML form (invalid UTF-8, a size above 2^63 - 1), and nothing
// is written; Io when the file cannot be written. Takes no lock.
[[nodiscard]] std::expected<void, CiteError> write_entry(const std::filesystem::path& root, const Entry& entry);
[[nodiscard]] inline std::expected<void, CiteError> write_entry(const Library& library, const Entry& entry) {
  return write_entry(library.root(), entry);
}

// The entry file's text, and its reading from text; `path` only names the
// file in TomlParse errors.
[[nodiscard]] std::expected<std::string, CiteError> entry_to_toml(const Entry& entry);
[[nodiscard]] std::expected<Entry, CiteError> entry_from_toml(std::string_view text, const std::filesystem::path& path);

}  // namespace velmora::cite
