#pragma once
// The citation library directory, the handle that reaches it and its lock.
//
//   <root>/entries/<key>.toml   one entry file per citekey
//   <root>/pdfs/<key>.pdf       linked PDFs
//   <root>/supplements/         supplementary files
//   <root>/embeddings/<key>.bin embedding side files
//   <root>/index.sqlite         regenerable search index
//   <root>/.lock                lock file (never written, never deleted)
//
// Nothing is cached: every call goes to the file system. All functions are
// safe to call from several threads; a Library handle belongs to one owner.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/error.hpp"
#include "velmora_platform/file_lock.hpp"

namespace velmora::cite {

// The exclusive, fail-at-once lock on <root>/.lock, held while this lives.
class LibraryLock {
 public:
  LibraryLock(LibraryLock&&) noexcept = default;
  LibraryLock& operator=(LibraryLock&&) noexcept = default;

 private:
  explicit LibraryLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  friend std::expected<LibraryLock, CiteError> lock_library(const std::filesystem::path& root);
  platform::FileLock lock_;
};

// A handle on an opened library; move-only. Destroying a locked handle
// releases the lock.
class Library {
 public:
  Library(Library&&) noexcept = default;
  Library& operator=(Library&&) noexcept = default;

  // The root as the caller gave it: neither made absolute nor normalised.
  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  [[nodiscard]] bool locked() const noexcept { return lock_.has_value(); }

 private:
  Library(std::filesystem::path root, std::optional<LibraryLock> lock)
      : root_(std::move(root)), lock_(std::move(lock)) {}
  friend std::expected<Library, CiteError> open_library(const std::filesystem::path& root);
  friend std::expected<Library, CiteError> open_library_locked(const std::filesystem::path& root);
  std::filesystem::path root_;
  std::optional<LibraryLock> lock_;
};

// Creates entries, pdfs, supplements and embeddings under `root` (with every
// missing parent, the root included) and returns an unlocked handle. Io on
// the first directory that cannot be made; those made before it stay.
[[nodiscard]] std::expected<Library, CiteError> open_library(const std::filesystem::path& root);

// As open_library, then takes the library lock: LibraryLocked at once when
// another handle (in this process or another) holds it, Io when the lock
// file cannot be opened. There is no waiting.
[[nodiscard]] std::expected<Library, CiteError> open_library_locked(const std::filesystem::path& root);

// Takes the lock on <root>/.lock, creating the file when missing. The error
// carries the holder's process id when the system reports it, else ours.
[[nodiscard]] std::expected<LibraryLock, CiteError> lock_library(const std::filesystem::path& root);

// <root>/entries/<key>.toml. Checks nothing: for reading, and for keys that
// came from the listing.
[[nodiscard]] std::filesystem::path entry_path(const std::filesystem::path& root, std::string_view key);

// <root>/pdfs/<key>.pdf and <root>/embeddings/<key>.bin, for files about to
// be written: InvalidCitekey unless `key` passes check_file_key.
[[nodiscard]] std::expected<std::filesystem::path, CiteError> pdf_path(const std::filesystem::path& root,
                                                                       std::string_view key);
[[nodiscard]] std::expected<std::filesystem::path, CiteError> embedding_path(const std::filesystem::path& root,
                                                                             std::string_view key);

// InvalidCitekey when `key` is "." or "..", or holds "/", "\", ":" or NUL;
// every other key, the empty one included, is one plain file-name component
// on this platform. Applied wherever a key becomes a path to write.
[[nodiscard]] std::expected<void, CiteError> check_file_key(std::string_view key);

// True when the status of entry_path(root, key) can be queried (links
// followed), whatever the object is; false on any failure.
[[nodiscard]] bool entry_exists(const std::filesystem::path& root, std::string_view key);

// Names in <root>/entries ending in ".toml" (exact bytes) without that
// suffix, of any kind of object ("x.toml" directories too, ".toml" gives the
// empty key), sorted by bytes. Names that are not UTF-8 get U+FFFD for each
// bad byte. Io when the directory or an item cannot be read; no partial list.
[[nodiscard]] std::expected<std::vector<std::string>, CiteError> list_entry_keys(const std::filesystem::path& root);
[[nodiscard]] inline std::expected<std::vector<std::string>, CiteError> list_entry_keys(const Library& library) {
  return list_entry_keys(library.root());
}

}  // namespace velmora::cite
