/*
 * Resolves an identifier to a library entry, writing a new one when none holds it. Under the
 * library lock, add_citation normalises the identifier, searches the stored summaries, asks the
 * fetcher for that kind, and hands the metadata to add_entry. Only then does it try for a PDF, so
 * the entry exists on disk before any download starts. The helpers separate outcomes that merely
 * mean "no PDF" from errors that must reach the caller.
 */
#include "velmora_cite/add_citation.hpp"

#include "velmora_cite/add_entry.hpp"
#include "velmora_cite/config.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_summaries.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/time.hpp"

namespace velmora::cite {

namespace {

constexpr std::string_view kLogTarget = "velmora_daemon::cite_add";

using Failed = std::unexpected<AddCitationError>;

// The pointer is borrowed from the runtime and can be null, which add_citation checks before
// fetching. Any kind other than Doi or Arxiv gets the ISBN chain.
const MetadataFetcher* fetcher_for(const CiteRuntime& rt, IdentifierKind kind) {
  switch (kind) {
    case IdentifierKind::Doi: return rt.crossref_fetcher.get();
    case IdentifierKind::Arxiv: return rt.arxiv_fetcher.get();
    default: return rt.isbn_chain.get();
  }
}

// Folds only A to Z, independent of locale: "10.1000/ABC" equals "10.1000/abc", while bytes
// outside that range must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `id` must already be normalised. An entry without the field never matches, and the stored ISBN
// is reduced by isbn_digits before an exact comparison.
bool matches(const EntrySummary& m, IdentifierKind kind, std::string_view id) {
  switch (kind) {
    case IdentifierKind::Doi: return m.doi && ascii_iequal(*m.doi, id);
    case IdentifierKind::Arxiv: return m.arxiv_id && ascii_iequal(*m.arxiv_id, id);
    case IdentifierKind::Isbn: return m.isbn && isbn_digits(*m.isbn) == id;
    default: return false;
  }
}

// The normal form, or the reason the identifier has none.
std::expected<std::string, std::string> normalise(IdentifierKind kind, const std::string& id) {
  std::string out;
  switch (kind) {
    case IdentifierKind::Doi: out = normalise_doi(id); break;
    case IdentifierKind::Arxiv: out = normalise_arxiv_id(id); break;
    default: {
      // normalise_isbn reports failure through its own result, while the DOI and arXiv forms show
      // it as an empty string, caught below.
      auto isbn = normalise_isbn(id);
      if (!isbn) return std::unexpected("invalid ISBN: " + id);
      out = std::move(*isbn);
    }
  }
  if (out.empty()) return std::unexpected("empty identifier after normalisation: " + id);
  return out;
}

// The library entry that already holds the identifier, the first in key
// order; a file that cannot be read stops the call. The entries' summaries
// kept between calls answer it (entry_summaries.hpp).
std::expected<std::optional<std::string>, CiteError> find_existing(const Library& lib, IdentifierKind kind,
                                                                  std::string_view id) {
  auto keys = list_entry_keys(lib);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (auto& summary : read_entry_summaries(lib.root(), *keys)) {
    if (!summary) return std::unexpected(std::move(summary.error()));
    // Returning at the first match means that an unreadable entry later in the order does not fail
    // the call.
    if (matches(**summary, kind, id)) return std::optional<std::string>((*summary)->key);
  }
  return std::optional<std::string>{};
}

// An empty result, whether from a missing contact or a client that could not be built, makes
// add_citation skip the PDF step without failing.
std::optional<UnpaywallClient> unpaywall_client(const CiteRuntime& rt, const AddCitationSettings& s) {
  auto contact = unpaywall_contact(rt.global_config.user.email);
  if (!contact) return std::nullopt;
  auto client = make_unpaywall_client({s.unpaywall_base_url, *contact, s.unpaywall_timeout, s.pdf_max_bytes});
  if (!client) {
    VLOG_WARN(kLogTarget, "cannot build the Unpaywall client; no PDF will be fetched", log::Field{"error", client.error()});
    return std::nullopt;
  }
  return std::move(*client);
}

// Looks the new entry's DOI up and links the PDF it names. False when no PDF
// was linked; an error only for a failure to write the library.
std::expected<bool, CiteError> acquire_pdf(const Library& lib, const UnpaywallClient& client, const std::string& key,
                                           std::uint64_t max_bytes, std::stop_token stop) {
  auto entry = read_entry(lib, key);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The stored metadata decides, not the kind asked for: an entry added by arXiv identifier can
  // still get a PDF if its fetched record carried a DOI.
  if (!entry->metadata.doi) return false;
  auto url = client.pdf_url(*entry->metadata.doi, stop);
  if (!url) {
    VLOG_INFO(kLogTarget, "no open-access PDF", log::Field{"key", key}, log::Field{"reason", url.error()});
    return false;
  }
  auto target = pdf_path(lib.root(), key);
  if (!target) return std::unexpected(std::move(target.error()));
  auto got = download_pdf(client.http(), *url, *target, max_bytes, stop);
  if (!got) return std::unexpected(std::move(got.error()));
  // A refused download is a normal outcome held in the variant; the error branch above is for
  // failures that must be passed on.
  if (const auto* refused = std::get_if<PdfNotLinked>(&*got)) {
    VLOG_INFO(kLogTarget, "open-access PDF not linked", log::Field{"key", key}, log::Field{"reason", refused->reason});
    return false;
  }
  auto& pdf = std::get<DownloadedPdf>(*got);
  // Read again: the file may have changed while the download ran.
  auto current = read_entry(lib, key);
  if (!current) return std::unexpected(std::move(current.error()));
  // The recorded path is relative to the library root: key "smith2020" gives pdfs/smith2020.pdf.
  // It is set only after the download succeeded, so a failed one leaves the entry without a PDF
  // record.
  current->pdf = Pdf{true, std::filesystem::path("pdfs") / (key + ".pdf"), std::move(pdf.sha256), pdf.size_bytes,
                     AcquiredFrom::DoiDownload};
  current->updated_at = common::now_utc();
  if (auto w = write_entry(lib, *current); !w) return std::unexpected(std::move(w.error()));
  return true;
}

}  // namespace

AddCitationSettings add_citation_settings() {
  AddCitationSettings s;
  s.pdf_max_bytes = pdf_max_bytes_setting();
  return s;
}

std::expected<AddedCitation, AddCitationError> add_citation(const CiteRuntime& runtime,
                                                            const AddCitationSettings& settings, IdentifierKind kind,
                                                            const std::string& id, std::stop_token stop) {
  // Held until this function returns, whatever it returns.
  auto lib = open_library_locked(runtime.library_root);
  if (!lib) return Failed(std::move(lib.error()));

  const auto client = unpaywall_client(runtime, settings);
  const MetadataFetcher* fetcher = fetcher_for(runtime, kind);

  auto normal = normalise(kind, id);
  if (!normal) return Failed(CitationUnresolved{std::move(normal.error())});

  auto existing = find_existing(*lib, kind, *normal);
  if (!existing) return Failed(std::move(existing.error()));
  // An empty audit_status tells the caller that the entry was already there. This return comes
  // before the first stop check, so a cancelled call can still report a duplicate.
  if (*existing) return AddedCitation{std::move(**existing), std::nullopt, false};

  if (stop.stop_requested()) return Failed(Cancelled{});
  if (fetcher == nullptr || !fetcher->supports(kind)) return Failed(CitationUnresolved{"fetcher returned no record for " + *normal});
  auto fetched = fetcher->fetch(kind, *normal, stop);
  // Checked before the result is looked at, so a fetch that failed because of the stop is reported
  // as Cancelled. Nothing has been written yet.
  if (stop.stop_requested()) return Failed(Cancelled{});
  if (!fetched) return Failed(std::move(fetched.error()));
  // The outer level is a failed fetch; the inner one is a fetch that worked but found no record.
  if (!*fetched) return Failed(CitationUnresolved{"fetcher returned no record for " + *normal});

  Metadata metadata = std::move((*fetched)->metadata);
  // Replaces the fetcher's spelling with the normal form that find_existing searches for, so a
  // repeated add finds this entry.
  set_identifier(metadata, kind, *normal);
  auto added = add_entry(lib->root(), kind, (*fetched)->source, std::move(metadata), AuditStatus::Verified);
  if (!added) return Failed(std::move(added.error()));
  // A duplicate can still appear here, because add_entry also passes the fetched DOI and ISBN to
  // the key search. An arXiv add may thus meet an entry that holds the same work's DOI.
  if (auto* dup = std::get_if<AddedExisting>(&*added)) return AddedCitation{std::move(dup->key), std::nullopt, false};
  AddedCitation out{std::get<AddedNew>(*added).key, std::nullopt, false};

  if (client) {
    auto pdf = acquire_pdf(*lib, *client, out.key, settings.pdf_max_bytes, stop);
    // The entry is already written and stays in the library when this error is returned.
    if (!pdf) return Failed(std::move(pdf.error()));
    out.pdf_acquired = *pdf;
  }
  // Cancelling here does not undo the add: a later call with the same identifier finds the entry
  // and returns its key.
  if (stop.stop_requested()) return Failed(Cancelled{});
  auto entry = read_entry(*lib, out.key);
  if (!entry) return Failed(std::move(entry.error()));
  out.audit_status = entry->audit_status;
  return out;
}

}  // namespace velmora::cite
