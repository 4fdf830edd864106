#pragma once
// Adding a work to the library by DOI, arXiv identifier or ISBN, with the
// open-access PDF when Unpaywall names one: the whole of cite_add.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "velmora_cite/error.hpp"
#include "velmora_cite/identifiers.hpp"
#include "velmora_cite/pdf_download.hpp"
#include "velmora_cite/records.hpp"
#include "velmora_cite/runtime.hpp"
#include "velmora_cite/unpaywall.hpp"

namespace velmora::cite {

// What the operation reads beside the citation runtime; tests aim the base
// URL at 127.0.0.1.
struct AddCitationSettings {
  std::string unpaywall_base_url{kUnpaywallBaseUrl};
  std::chrono::milliseconds unpaywall_timeout = kUnpaywallTimeout;
  std::uint64_t pdf_max_bytes = kDefaultPdfMaxBytes;
};

// The built-in values, with the PDF cap from VELMORA_PDF_MAX_BYTES.
[[nodiscard]] AddCitationSettings add_citation_settings();

struct AddedCitation {
  std::string key;
  // The new entry's status as written; none when the library held the
  // identifier already (nothing was written then).
  std::optional<AuditStatus> audit_status;
  bool pdf_acquired = false;
  friend bool operator==(const AddedCitation&, const AddedCitation&) = default;
};

// Holds the library lock from before the identifier is looked at until the
// answer is built; the lock goes with the handle on every return, a
// cancelled call's included (a held lock is LibraryLocked at once). An
// identifier the library holds already is found before any request is sent.
// `kind` is Doi, Arxiv or Isbn. Errors: the library's and the fetcher's;
// CitationUnresolved for an identifier that does not normalise or that the
// fetcher has no record of; Cancelled when `stop` fires between steps.
// Lookup and download problems only leave the PDF out.
[[nodiscard]] std::expected<AddedCitation, CiteError> add_citation(const CiteRuntime& runtime,
                                                                   const AddCitationSettings& settings,
                                                                   IdentifierKind kind, const std::string& id,
                                                                   std::stop_token stop = {});

}  // namespace velmora::cite
