#include "velmora_cite/library_listing.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_summaries.hpp"
#include "velmora_cite/library.hpp"

namespace velmora::cite {

namespace {

// Anything whose status can be read counts, a directory included; nothing
// there (or a file where a folder of the path should be) is absence. Any
// other failure (permissions, I/O) is the error: it must not read as "no
// embedding".
std::expected<bool, std::error_code> something_at(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  if (!ec) return st.type() != std::filesystem::file_type::not_found;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
  return std::unexpected(ec);
}

// The names in a folder that certainly have metadata (regular files and
// folders as readdir reports them); links and names of unknown type are
// left to a stat. Absent when the folder cannot be listed whole, so every
// key then gets its own stat and its own error.
struct FolderNames {
  std::unordered_set<std::string> certain;  // metadata readable, no stat needed
  std::unordered_set<std::string> ask;      // listed, but only a stat can tell
};

std::optional<FolderNames> folder_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing folder (or a file in its place) holds nothing, as a stat
    // of a name in it would say; anything else is left to the stats.
    if (errno == ENOENT || errno == ENOTDIR) return FolderNames{};
    return std::nullopt;
  }
  // Names a stat could not reach (a folder that is readable but not
  // searchable) must give the stats' errors.
  if (::access(dir.c_str(), X_OK) != 0) {
    ::closedir(d);
    return std::nullopt;
  }
  FolderNames out;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(d);
    if (item == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return std::nullopt;
      return out;
    }
    const bool plain = item->d_type == DT_REG || item->d_type == DT_DIR;
    (plain ? out.certain : out.ask).emplace(item->d_name);
  }
}

// something_at(dir / name), answered from the folder's listing where it
// can be: a name not listed has nothing there.
std::expected<bool, std::error_code> present(const std::optional<FolderNames>& names, const std::filesystem::path& dir,
                                             const std::string& name) {
  if (names) {
    if (names->certain.contains(name)) return true;
    if (!names->ask.contains(name)) return false;
  }
  return something_at(dir / name);
}

LibraryReadError failed(LibraryReadError::Step step, std::string reason, std::string key = {}) {
  return LibraryReadError{step, std::move(key), std::move(reason)};
}

}  // namespace

std::expected<std::vector<LibraryListing>, LibraryReadError> list_library(const std::filesystem::path& root,
                                                                          std::optional<std::uint64_t> limit) {
  using Step = LibraryReadError::Step;
  auto library = open_library(root);
  if (!library) return std::unexpected(failed(Step::Open, library.error().message()));
  auto keys = list_entry_keys(*library);
  if (!keys) return std::unexpected(failed(Step::List, keys.error().message()));

  // Only the first `limit` entries are read.
  const bool whole = !limit || *limit >= keys->size();
  if (!whole) keys->resize(static_cast<std::size_t>(*limit));
  const auto summaries = read_entry_summaries(root, *keys);
  // One listing of each side folder instead of a stat per key; the folders
  // are listed after the entries are read, as the stats came after each
  // entry's read.
  const std::filesystem::path ocr_dir = root / "ocr", embedding_dir = root / "embeddings";
  std::optional<FolderNames> ocr, embeddings;
  if (!keys->empty()) {
    ocr = folder_names(ocr_dir);
    embeddings = folder_names(embedding_dir);
  }
  std::vector<LibraryListing> rows;
  rows.reserve(keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::string& key = (*keys)[i];
    const auto& entry = summaries[i];
    if (!entry) return std::unexpected(failed(Step::Entry, entry.error().message(), key));
    LibraryListing row{key, (*entry)->title, (*entry)->doi, (*entry)->pdf_present, false, false};
    struct Side {
      const std::optional<FolderNames>& names;
      const std::filesystem::path& dir;
      std::string name;
      bool* flag;
    };
    for (const Side& side : {Side{ocr, ocr_dir, key + ".jsonl", &row.has_ocr},
                             Side{embeddings, embedding_dir, key + ".bin", &row.has_embedding}}) {
      auto there = present(side.names, side.dir, side.name);
      if (!there)
        return std::unexpected(
            failed(Step::Entry, (side.dir / side.name).string() + ": " + there.error().message(), key));
      *side.flag = *there;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<Entry, LibraryReadError> read_library_entry(const std::filesystem::path& root, std::string_view key) {
  using Step = LibraryReadError::Step;
  auto library = open_library(root);
  if (!library) return std::unexpected(failed(Step::Open, library.error().message()));
  auto entry = read_entry(*library, key);
  if (!entry) return std::unexpected(failed(Step::Entry, entry.error().message(), std::string(key)));
  return std::move(*entry);
}

}  // namespace velmora::cite
