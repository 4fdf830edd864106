#pragma once
// The library as the reading tools see it: one short row per entry, and one
// whole entry. No call takes a lock, so both are safe from several threads
// at once and beside the writers; what a reader meets mid-rewrite is what
// read_entry makes of the file then. The listing reads each entry through
// read_entry_summaries (parsed again only when its file changed); the whole
// entry is read afresh.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/error.hpp"
#include "velmora_cite/records.hpp"

namespace velmora::cite {

struct LibraryListing {
  std::string key;  // as listed: the entry file's name without ".toml"
  std::string title;
  std::optional<std::string> doi;
  bool has_pdf = false;        // the entry's pdf.present; the file is not looked at
  bool has_ocr = false;        // something, a directory included, at ocr/<key>.jsonl
  bool has_embedding = false;  // the same at embeddings/<key>.bin
  friend bool operator==(const LibraryListing&, const LibraryListing&) = default;
};

// The step of a library read that failed. The reading tools answer each
// with a kind of their own, whatever the citation error underneath was, so
// these are not CiteError's.
enum class LibraryReadErrc : std::uint8_t {
  open,          // open_library
  list,          // listing the entry keys
  listed_entry,  // reading a listed entry, or telling whether its OCR or embedding file is there
  entry,         // reading the one entry asked for
};

struct LibraryReadError {
  LibraryReadErrc code = LibraryReadErrc::open;
  std::string key;     // listed_entry and entry: the entry's key
  std::string reason;  // the citation error's text, or "<path>: <system text>"
  // The step's text around the reason: "open library: ...", "list keys:
  // ...", "read <key>: ...", "entry <key>: ...".
  [[nodiscard]] std::string message() const;
  friend bool operator==(const LibraryReadError&, const LibraryReadError&) = default;
};

// Opens the library at `root` (open_library, which makes its folders),
// lists its keys and reads the entries in key order, stopping once `limit`
// rows are made (0 reads nothing). Errors: open, list, and listed_entry
// for the first entry that cannot be read, or whose OCR or embedding
// file's presence cannot be told (anything but "nothing there"), which ends
// the whole listing.
[[nodiscard]] std::expected<std::vector<LibraryListing>, LibraryReadError> list_library(
    const std::filesystem::path& root, std::optional<std::uint64_t> limit);

// Opens the library at `root` and reads the entry `key`. Errors: open, or
// entry with read_entry's text (a key holding "/", "\", ":" or NUL is
// EntryNotFound's without touching the disk).
[[nodiscard]] std::expected<Entry, LibraryReadError> read_library_entry(const std::filesystem::path& root,
                                                                        std::string_view key);

}  // namespace velmora::cite
