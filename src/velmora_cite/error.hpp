#pragma once
// The one error type of the citation library, the metadata services and the
// citation tools' operations built on them (adding, ranking, the Zotero
// sync, the OCR reader). A caller branches on `kind()`; the text of every
// variant is written once, in `message()`. Values are plain owned data, safe
// to move between threads. The library readers' failures are not among them
// (LibraryReadError, library_listing.hpp): their tools answer with kinds of
// their own over whatever CiteError they met.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "velmora_common/error_chain.hpp"

namespace velmora::cite {

// The error of the layer underneath (operating system, TOML reader or
// writer, SQLite, HTTP client, JSON), kept as its own message.
struct InnerError {
  std::string message;
  int code = 0;  // errno, SQLite extended result code or client code; 0 when none
  friend bool operator==(const InnerError&, const InnerError&) = default;
};

class CiteError {
 public:
  // Variants in declaration order; the order is also `Kind`'s.
  struct Io { InnerError source; };
  struct TomlParse { std::filesystem::path path; InnerError source; };
  struct TomlSerialise { InnerError source; };
  struct Sqlite { InnerError source; };
  struct Http { std::string operation; InnerError source; };
  struct EntryNotFound { std::string key; };
  struct EntryExists { std::string key; };
  struct PdfAlreadyLinked { std::string key; };
  struct SupplementAlreadyAttached { std::string key; std::string filename; };
  struct AuditFailed { std::string verifier; std::string identifier; };
  struct UpstreamUnavailable {
    std::string service;
    std::string identifier;
    std::uint32_t attempts = 0;
    std::string detail;
  };
  struct InvalidCitekey { std::string reason; };
  struct LibraryLocked { std::uint32_t pid = 0; };
  struct NotImplementedYet { std::string feature; };
  struct ZoteroUnauthorised {};
  struct ZoteroRateLimited { std::uint64_t retry_after_seconds = 0; };
  struct ArxivRateLimited { std::uint64_t retry_after_seconds = 0; };
  struct ZoteroConflict { std::uint64_t server_version = 0; };
  struct ZoteroMalformed { std::string reason; };
  struct Json { InnerError source; };
  struct ZoteroCredentialsMissing {
    std::string api_key_env;
    std::string user_id_env;
    std::filesystem::path secrets_path;
  };
  struct SecretsPermissionDenied { std::filesystem::path path; };

  // After the store's 22, the failures of the operations above it. Their
  // texts are the ones the tools answer with, so each says which call and
  // step failed around the text of the failure underneath.
  //
  // Adding: an identifier that does not normalise, or that its service
  // knows no record of; `reason` is the whole text.
  struct CitationUnresolved { std::string reason; };
  // The Zotero sync: no base directory, so no secrets file.
  struct NoBaseDirectory { std::string message; };
  // Ranking: the embedder could not be built, could not embed the claim, or
  // answered it with no vector.
  struct EmbedderLoadFailed { std::string message; };
  struct ClaimEmbedFailed { std::string message; };
  struct ClaimEmbedEmpty {};
  // A long operation whose stop token fired between two steps: its caller
  // has gone, so nothing reads more than the fact.
  struct Cancelled {};
  // The OCR reader, for the requested `key`: the file cannot be read (the
  // system's text), is not UTF-8 (the first fault), or line `line` is not
  // JSON (the reader's text).
  struct OcrFileMissing { std::string key; std::filesystem::path path; std::string reason; };
  struct OcrNotUtf8 { std::string key; std::string reason; };
  struct OcrBadLine { std::string key; std::uint64_t line = 0; std::string reason; };

  enum class Kind : std::uint8_t {
    Io, TomlParse, TomlSerialise, Sqlite, Http, EntryNotFound, EntryExists, PdfAlreadyLinked,
    SupplementAlreadyAttached, AuditFailed, UpstreamUnavailable, InvalidCitekey, LibraryLocked,
    NotImplementedYet, ZoteroUnauthorised, ZoteroRateLimited, ArxivRateLimited, ZoteroConflict,
    ZoteroMalformed, Json, ZoteroCredentialsMissing, SecretsPermissionDenied,
    CitationUnresolved, NoBaseDirectory, EmbedderLoadFailed, ClaimEmbedFailed, ClaimEmbedEmpty, Cancelled,
    OcrFileMissing, OcrNotUtf8, OcrBadLine,
  };

  using Variant = std::variant<Io, TomlParse, TomlSerialise, Sqlite, Http, EntryNotFound, EntryExists,
                               PdfAlreadyLinked, SupplementAlreadyAttached, AuditFailed, UpstreamUnavailable,
                               InvalidCitekey, LibraryLocked, NotImplementedYet, ZoteroUnauthorised,
                               ZoteroRateLimited, ArxivRateLimited, ZoteroConflict, ZoteroMalformed, Json,
                               ZoteroCredentialsMissing, SecretsPermissionDenied, CitationUnresolved,
                               NoBaseDirectory, EmbedderLoadFailed, ClaimEmbedFailed, ClaimEmbedEmpty, Cancelled,
                               OcrFileMissing, OcrNotUtf8, OcrBadLine>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, CiteError>)
  CiteError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant struct

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  // The payload when this error is of variant `V`, else nullptr.
  template <class V>
  [[nodiscard]] const V* get() const noexcept {
    return std::get_if<V>(&v_);
  }

  // The variant's message with its fields inserted; no prefix, no newline.
  [[nodiscard]] std::string message() const;
  // The inner error of Io, TomlParse, TomlSerialise, Sqlite, Http and Json;
  // nullptr for the others. Lives as long as this error.
  [[nodiscard]] const InnerError* source() const noexcept;
  // Variant name with its fields: `Io("...")`, `LibraryLocked { pid: 7 }`.
  [[nodiscard]] std::string debug() const;
  // The message, with the inner error's message as the one cause.
  [[nodiscard]] common::ErrorChain to_error_chain() const;

 private:
  Variant v_;
};

// Free forms of the three member functions.
[[nodiscard]] std::string format_cite_error(const CiteError& e);
[[nodiscard]] const InnerError* cite_error_source(const CiteError& e) noexcept;
[[nodiscard]] std::string debug_cite_error(const CiteError& e);

// The variant's name, "Io" .. "OcrBadLine".
[[nodiscard]] std::string_view kind_name(CiteError::Kind kind) noexcept;

}  // namespace velmora::cite
