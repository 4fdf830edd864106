#pragma once
// Finding entries by citekey prefix, and the library's health counts. Both
// read the files afresh and take no lock; safe from several threads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "velmora_cite/error.hpp"
#include "velmora_cite/records.hpp"

namespace velmora::cite {

// The entries whose key starts with `query` (search_entry_keys over
// index.sqlite, whose connection is closed before any entry is read), at
// most `limit` keys looked at, in key order. The index is filled outside
// this process, so its keys are not trusted as file names: a key that names
// no entry file, or an entry that cannot be read, yields nothing but still
// uses up the limit. Errors: open_library's, Index::open's and the search's.
[[nodiscard]] std::expected<std::vector<Entry>, CiteError> search_library(const std::filesystem::path& root,
                                                                          std::string_view query,
                                                                          std::uint64_t limit);

struct LibraryStatus {
  std::uint64_t verified = 0;
  std::uint64_t verified_non_doi = 0;
  std::uint64_t no_doi = 0;
  std::uint64_t pending_doi = 0;
  std::uint64_t drifted = 0;      // drift_detected
  std::uint64_t missing_pdf = 0;  // pdf.present false, whatever the status
  friend bool operator==(const LibraryStatus&, const LibraryStatus&) = default;
};

// Counts over every entry (read through read_entry_summaries); the other
// statuses have no count of their own.
// Errors: open_library's, list_entry_keys's, and the first entry that cannot
// be read.
[[nodiscard]] std::expected<LibraryStatus, CiteError> library_status(const std::filesystem::path& root);

}  // namespace velmora::cite
