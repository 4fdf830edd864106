#pragma once
// The records of a library entry. Plain values with public fields; absent
// (std::nullopt) and empty are distinct and both survive a round trip.
// Enumerations are held in declaration order and spelt as their exact
// lower-case names wherever they are written or read.
#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_common/time.hpp"

namespace velmora::cite {

// An instant in UTC with nanosecond resolution.
using DateTime = common::SysNanos;

enum class EntryType : std::uint8_t { Misc, Article, Book, Inproceedings, Preprint, Online, Thesis, Techreport };

enum class SourceOfTruth : std::uint8_t {
  Crossref, Datacite, Openalex, Pmc, Arxiv, Zotero, BibFile, Manual, OpenLibrary, GoogleBooks,
};

enum class AcquiredFrom : std::uint8_t { ManualUpload, ZoteroSync, DoiDownload, LegacyImport };

enum class AuditStatus : std::uint8_t {
  Verified, VerifiedNonDoi, PendingDoi, NoDoi, Unauditable, DriftDetected, Superseded, SourceRetracted, SourceFlagged,
};

enum class DiscoveredBy : std::uint8_t { Agent, Human, Zotero, LegacyImport, Manual };

template <class E>
struct EnumSpellings;
template <>
struct EnumSpellings<EntryType> {
  static constexpr std::array<std::string_view, 8> names = {"misc",     "article", "book",   "inproceedings",
                                                            "preprint", "online",  "thesis", "techreport"};
};
template <>
struct EnumSpellings<SourceOfTruth> {
  static constexpr std::array<std::string_view, 10> names = {
      "crossref", "datacite", "openalex", "pmc", "arxiv", "zotero", "bib_file", "manual", "open_library", "google_books",
  };
};
template <>
struct EnumSpellings<AcquiredFrom> {
  static constexpr std::array<std::string_view, 4> names = {"manual_upload", "zotero_sync", "doi_download",
                                                            "legacy_import"};
};
template <>
struct EnumSpellings<AuditStatus> {
  static constexpr std::array<std::string_view, 9> names = {
      "verified",      "verified_non_doi", "pending_doi",      "no_doi",         "unauditable",
      "drift_detected", "superseded",      "source_retracted", "source_flagged",
  };
};
template <>
struct EnumSpellings<DiscoveredBy> {
  static constexpr std::array<std::string_view, 5> names = {"agent", "human", "zotero", "legacy_import", "manual"};
};

template <class E>
concept SpelledEnum = requires { EnumSpellings<E>::names; };

template <SpelledEnum E>
[[nodiscard]] constexpr std::string_view to_string(E e) noexcept {
  return EnumSpellings<E>::names[static_cast<std::size_t>(e)];
}

// The value whose spelling is exactly `s` (case-sensitive), else none.
template <SpelledEnum E>
[[nodiscard]] constexpr std::optional<E> enum_from_string(std::string_view s) noexcept {
  const auto& names = EnumSpellings<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

template <SpelledEnum E>
[[nodiscard]] constexpr std::span<const std::string_view> enum_spellings() noexcept {
  return EnumSpellings<E>::names;
}

// The bibliographic description, 21 fields in file order. Text is never
// checked, trimmed or normalised.
struct Metadata {
  EntryType type = EntryType::Misc;
  std::string title;
  std::vector<std::string> authors;  // "Family, Given" as the source gives them
  std::optional<std::uint32_t> year;
  std::optional<std::uint32_t> edition;
  std::optional<std::string> series;
  std::optional<std::string> volume;
  std::optional<std::string> number;
  std::optional<std::string> pages;
  std::optional<std::string> publisher;
  std::optional<std::string> address;
  std::optional<std::string> journal;
  std::optional<std::string> booktitle;
  std::optional<std::string> isbn;
  std::optional<std::string> issn;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
  std::optional<std::uint32_t> arxiv_version;
  std::optional<std::string> url;
  std::optional<std::string> eid;
  std::optional<std::string> langid;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The linked PDF. The unlinked value (the default) has `present` false and
// nothing else set; whether an entry has a PDF depends on `present` alone.
struct Pdf {
  bool present = false;
  std::optional<std::filesystem::path> path;  // relative to the library root as this system writes it
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;  // at most 2^63 - 1 can be written
  std::optional<AcquiredFrom> acquired_from;
  friend bool operator==(const Pdf&, const Pdf&) = default;
};

struct Supplement {
  std::string filename;
  std::filesystem::path path;
  std::string media_type;
  std::string label;  // empty when the file has none
  std::string sha256;
  std::uint64_t size_bytes = 0;  // at most 2^63 - 1 can be written
  DateTime added_at{};
  friend bool operator==(const Supplement&, const Supplement&) = default;
};

// One audit of the entry's record against a source; the trail keeps them in
// the order they were appended.
struct AuditEvent {
  DateTime at{};
  SourceOfTruth by = SourceOfTruth::Crossref;
  std::uint32_t schema_version = 1;
  std::vector<std::string> fields_matched;
  std::vector<std::string> fields_changed;  // sub-record fields as "pdf.sha256"
  std::string audit_hash;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The tie to a Zotero item; the default value means "not linked".
struct ZoteroLink {
  bool sync_enabled = false;
  std::string item_key;
  std::optional<DateTime> last_pushed_at;
  std::optional<std::uint64_t> last_pushed_version;  // at most 2^63 - 1 can be written
  friend bool operator==(const ZoteroLink&, const ZoteroLink&) = default;
};

// What the side file embeddings/<key>.bin holds; version 0 means no vector.
struct Embeddings {
  std::uint32_t version = 0;
  std::string sha256;  // of the text the vector was computed from
  std::string model_name;
  std::uint32_t dim = 0;
  friend bool operator==(const Embeddings&, const Embeddings&) = default;
};

struct Provenance {
  DiscoveredBy discovered_by = DiscoveredBy::Agent;
  DateTime discovered_at{};
  SourceOfTruth source_of_truth = SourceOfTruth::Manual;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// Citekey algorithm version written by new entries; files without the key
// come from version 1.
inline constexpr std::uint32_t kCitekeyAlgorithmVersion = 2;

// One citation, stored as entries/<key>.toml.
struct Entry {
  std::uint32_t schema_version = 1;
  std::string key;
  AuditStatus audit_status = AuditStatus::PendingDoi;
  DateTime created_at{};
  DateTime updated_at{};
  Metadata metadata;
  Pdf pdf;
  std::vector<Supplement> supplements;
  Provenance provenance;
  ZoteroLink zotero;
  std::vector<AuditEvent> audits;
  Embeddings embeddings;
  std::uint32_t citekey_algorithm_version = kCitekeyAlgorithmVersion;
  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace velmora::cite
