/*
 * Adds a work to the citation library by identifier, with its metadata and, where possible, an
 * open-access PDF. run_cite_add opens the library under its lock and passes it to ingest, which
 * normalises the identifier, looks for an entry holding it, asks a fetcher, writes the entry and
 * then tries for the PDF. ingest answers with one of three outcomes, which run_cite_add turns into
 * a result or an error. The order matters: the scan precedes the request, and the PDF step reads
 * the new entry back from the library, so it must follow the write.
 */
#include "velmora_daemon/mcp/tools/cite_add.hpp"

#include <optional>
#include <variant>

#include "velmora_cite/add_entry.hpp"
#include "velmora_cite/config.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/identifiers.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/time.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"

namespace velmora::daemon::mcp {

namespace {

constexpr std::string_view kLogTarget = "velmora_daemon::cite_add";

using cite::CiteError;
using cite::IdentifierKind;

// A new entry was written. The flag stays false unless acquire_pdf linked a file during this call.
struct Added {
  std::string key;
  bool pdf = false;
};
// Reached by two ways: the scan before the fetch, or add_entry itself reporting an entry that is
// already there.
struct Existing {
  std::string key;
};
// The identifier led to no record. This is kept apart from McpError so that run_cite_add can give
// all such cases one error kind.
struct Unresolved {
  std::string reason;
};
using Ingest = std::variant<Added, Existing, Unresolved>;
using IngestResult = std::expected<Ingest, McpError>;

McpError cancelled() { return plain_error(codes::kInternalError, "request cancelled"); }

// Isbn breaks out to the last return, which also gives the function a value after the switch. An
// enumerator added without a case would be treated as an ISBN.
IdentifierKind kind_of(CiteAddIdType t) {
  switch (t) {
    case CiteAddIdType::Doi: return IdentifierKind::Doi;
    case CiteAddIdType::Arxiv: return IdentifierKind::Arxiv;
    case CiteAddIdType::Isbn: break;
  }
  return IdentifierKind::Isbn;
}

// The pointer is borrowed from the runtime and may be null, which ingest checks before using it.
const cite::MetadataFetcher* fetcher_for(const cite::CiteRuntime& rt, IdentifierKind kind) {
  switch (kind) {
    case IdentifierKind::Doi: return rt.crossref_fetcher.get();
    case IdentifierKind::Arxiv: return rt.arxiv_fetcher.get();
    default: return rt.isbn_chain.get();
  }
}

// Folds the letters A to Z and compares other bytes exactly, whatever the locale: "10.1000/ABC"
// equals "10.1000/abc".
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Expects id in the form normalise returns. A field the entry lacks never matches. DOI and arXiv
// values are compared as stored, with case ignored, while a stored ISBN is first reduced by
// isbn_digits.
bool matches(const cite::Metadata& m, IdentifierKind kind, std::string_view id) {
  switch (kind) {
    case IdentifierKind::Doi: return m.doi && ascii_iequal(*m.doi, id);
    case IdentifierKind::Arxiv: return m.arxiv_id && ascii_iequal(*m.arxiv_id, id);
    case IdentifierKind::Isbn: return m.isbn && cite::isbn_digits(*m.isbn) == id;
    default: return false;
  }
}

// The normal form, or the reason the identifier has none.
std::expected<std::string, std::string> normalise(IdentifierKind kind, const std::string& id) {
  std::string out;
  switch (kind) {
    case IdentifierKind::Doi: out = cite::normalise_doi(id); break;
    case IdentifierKind::Arxiv: out = cite::normalise_arxiv_id(id); break;
    default: {
      auto isbn = cite::normalise_isbn(id);
      if (!isbn) return std::unexpected("invalid ISBN: " + id);
      out = std::move(*isbn);
    }
  }
  // The DOI and arXiv normalisers return a plain string, so an empty one is how failure shows for
  // them. Without this check an empty identifier would go on to the scan and the fetcher.
  if (out.empty()) return std::unexpected("empty identifier after normalisation: " + id);
  return out;
}

// The library entry that already holds the identifier, scanning every entry
// in key order; a file that cannot be read stops the call.
std::expected<std::optional<std::string>, CiteError> find_existing(const cite::Library& lib, IdentifierKind kind,
                                                                  std::string_view id) {
  auto keys = cite::list_entry_keys(lib);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const auto& key : *keys) {
    auto entry = cite::read_entry(lib, key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (matches(entry->metadata, kind, id)) return std::optional<std::string>(entry->key);
  }
  // Three answers are possible: an error, a key, or this success holding nothing, which means the
  // scan finished without a match.
  return std::optional<std::string>{};
}

// None means the PDF step is skipped, not that the tool fails. A missing contact address is passed
// over silently, while a client that cannot be built is logged.
std::optional<cite::UnpaywallClient> unpaywall_client(const cite::CiteRuntime& rt, const CiteAddSettings& s) {
  auto contact = cite::unpaywall_contact(rt.global_config.user.email);
  if (!contact) return std::nullopt;
  auto client = cite::make_unpaywall_client({s.unpaywall_base_url, *contact, s.unpaywall_timeout, s.pdf_max_bytes});
  if (!client) {
    VLOG_WARN(kLogTarget, "cannot build the Unpaywall client; no PDF will be fetched", log::Field{"error", client.error()});
    return std::nullopt;
  }
  return std::move(*client);
}

// Looks the new entry's DOI up and links the PDF it names. False when no PDF
// was linked; an error only for a failure to write the library.
std::expected<bool, CiteError> acquire_pdf(const cite::Library& lib, const cite::UnpaywallClient& client,
                                           const std::string& key, std::uint64_t max_bytes, std::stop_token stop) {
  auto entry = cite::read_entry(lib, key);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The DOI comes from the stored entry, not from the request, so a work added by arXiv identifier
  // or ISBN can still get a PDF if its record carries one.
  if (!entry->metadata.doi) return false;
  auto url = client.pdf_url(*entry->metadata.doi, stop);
  if (!url) {
    VLOG_INFO(kLogTarget, "no open-access PDF", log::Field{"key", key}, log::Field{"reason", url.error()});
    return false;
  }
  auto target = cite::pdf_path(lib.root(), key);
  if (!target) return std::unexpected(std::move(target.error()));
  auto got = cite::download_pdf(client.http(), *url, *target, max_bytes, stop);
  if (!got) return std::unexpected(std::move(got.error()));
  // A refused download is an ordinary outcome and leaves the entry without a PDF; the error branch
  // above ends the call.
  if (const auto* refused = std::get_if<cite::PdfNotLinked>(&*got)) {
    VLOG_INFO(kLogTarget, "open-access PDF not linked", log::Field{"key", key}, log::Field{"reason", refused->reason});
    return false;
  }
  auto& pdf = std::get<cite::DownloadedPdf>(*got);
  // Read again: the file may have changed while the download ran.
  auto current = cite::read_entry(lib, key);
  if (!current) return std::unexpected(std::move(current.error()));
  // The stored path is relative to the library root: key "smith2020" gives pdfs/smith2020.pdf.
  // Setting it on the copy just read keeps changes made to other fields meanwhile.
  current->pdf = cite::Pdf{true, std::filesystem::path("pdfs") / (key + ".pdf"), std::move(pdf.sha256), pdf.size_bytes,
                           cite::AcquiredFrom::DoiDownload};
  current->updated_at = common::now_utc();
  if (auto w = cite::write_entry(lib, *current); !w) return std::unexpected(std::move(w.error()));
  return true;
}

IngestResult ingest(const cite::CiteRuntime& rt, const cite::Library& lib, const CiteAddSettings& settings,
                    const CiteAddArgs& args, std::stop_token stop) {
  const auto client = unpaywall_client(rt, settings);
  const IdentifierKind kind = kind_of(args.id_type);
  const cite::MetadataFetcher* fetcher = fetcher_for(rt, kind);

  auto id = normalise(kind, args.id);
  if (!id) return Unresolved{std::move(id.error())};

  auto existing = find_existing(lib, kind, *id);
  if (!existing) return std::unexpected(cite_error_to_mcp(existing.error()));
  if (*existing) return Existing{std::move(**existing)};

  if (stop.stop_requested()) return std::unexpected(cancelled());
  // A missing fetcher and one that does not support the kind are answered like a work the service
  // does not know.
  if (fetcher == nullptr || !fetcher->supports(kind)) return Unresolved{"fetcher returned no record for " + *id};
  auto fetched = fetcher->fetch(kind, *id, stop);
  // Tested before the fetch result, so a request cut short by the stop is reported as cancelled
  // and not as a service failure.
  if (stop.stop_requested()) return std::unexpected(cancelled());
  if (!fetched) return std::unexpected(cite_error_to_mcp(fetched.error()));
  if (!*fetched) return Unresolved{"fetcher returned no record for " + *id};

  cite::Metadata metadata = std::move((*fetched)->metadata);
  // Puts the requested identifier on the record whatever the service sent back, so the entry is
  // filed under the form that find_existing compares.
  cite::set_identifier(metadata, kind, *id);
  auto added = cite::add_entry(lib.root(), kind, (*fetched)->source, std::move(metadata), cite::AuditStatus::Verified);
  if (!added) return std::unexpected(cite_error_to_mcp(added.error()));
  if (auto* dup = std::get_if<cite::AddedExisting>(&*added)) return Existing{std::move(dup->key)};
  Added out{std::get<cite::AddedNew>(*added).key, false};

  if (client) {
    auto pdf = acquire_pdf(lib, *client, out.key, settings.pdf_max_bytes, stop);
    if (!pdf) return std::unexpected(cite_error_to_mcp(pdf.error()));
    out.pdf = *pdf;
  }
  // The entry is already in the library by now, so a cancelled answer here does not mean that
  // nothing was added.
  if (stop.stop_requested()) return std::unexpected(cancelled());
  return out;
}

}  // namespace

// Only the PDF cap is read from the setting; the base URL and the timeout keep their defaults.
CiteAddSettings cite_add_settings() {
  CiteAddSettings s;
  s.pdf_max_bytes = cite::pdf_max_bytes_setting();
  return s;
}

ToolOutcome run_cite_add(const cite::CiteRuntime& runtime, const CiteAddSettings& settings, const CiteAddArgs& args,
                         std::stop_token stop) {
  // Held until this function returns, whatever it returns.
  auto lib = cite::open_library_locked(runtime.library_root);
  if (!lib) return std::unexpected(cite_error_to_mcp(lib.error()));

  auto outcome = ingest(runtime, *lib, settings, args, stop);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto* u = std::get_if<Unresolved>(&*outcome))
    return std::unexpected(kind_error(codes::kInternalError, std::move(u->reason), "cite_add_unresolved"));
  // pdf_acquired speaks of this call alone, so it is false here even if the existing entry has a
  // PDF.
  if (auto* e = std::get_if<Existing>(&*outcome))
    return json_tool_result({{"audit_status", "existing"}, {"key", e->key}, {"pdf_acquired", false}});
  const auto& added = std::get<Added>(*outcome);
  // Read back so that the audit status in the answer is the one stored in the library, not one
  // assumed from the add.
  auto entry = cite::read_entry(*lib, added.key);
  if (!entry) return std::unexpected(cite_error_to_mcp(entry.error()));
  return json_tool_result({{"audit_status", cite::to_string(entry->audit_status)},
                           {"key", added.key},
                           {"pdf_acquired", added.pdf}});
}

}  // namespace velmora::daemon::mcp
