#include "velmora_cite/library_listing.hpp"

#include <system_error>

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
  const auto summaries = read_entry_summaries(root, *keys, whole);
  std::vector<LibraryListing> rows;
  rows.reserve(keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::string& key = (*keys)[i];
    const auto& entry = summaries[i];
    if (!entry) return std::unexpected(failed(Step::Entry, entry.error().message(), key));
    LibraryListing row{key, (*entry)->title, (*entry)->doi, (*entry)->pdf_present, false, false};
    for (auto [path, flag] : {std::pair{root / "ocr" / (key + ".jsonl"), &row.has_ocr},
                              std::pair{root / "embeddings" / (key + ".bin"), &row.has_embedding}}) {
      auto present = something_at(path);
      if (!present) return std::unexpected(failed(Step::Entry, path.string() + ": " + present.error().message(), key));
      *flag = *present;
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
