/*
 * Builds a library entry from fetched metadata and stores it under a newly chosen key, unless the
 * key search reports an existing entry. A verified entry is written twice: first without audits,
 * then read back and written again with its first audit event. set_identifier is separate and is
 * applied by the caller beforehand, so that the key search sees the final identifier.
 */
#include "velmora_cite/add_entry.hpp"

#include "velmora_cite/citekey.hpp"
#include "velmora_cite/entry.hpp"

namespace velmora::cite {

void set_identifier(Metadata& metadata, IdentifierKind kind, std::string_view identifier) {
  // Copied first, so a view into the very field being replaced stays valid during the assignment.
  std::string value(identifier);
  switch (kind) {
    case IdentifierKind::Doi: metadata.doi = std::move(value); break;
    case IdentifierKind::Arxiv: metadata.arxiv_id = std::move(value); break;
    case IdentifierKind::Isbn: metadata.isbn = std::move(value); break;
    case IdentifierKind::Url: metadata.url = std::move(value); break;
  }
}

std::expected<AddOutcome, CiteError> add_entry(const std::filesystem::path& root, IdentifierKind kind,
                                               SourceOfTruth source, Metadata metadata, AuditStatus status,
                                               const common::Clock& clock) {
  // Must run before metadata is moved into the entry below, as the key and the duplicate search
  // both depend on it.
  auto chosen = generate_citekey(root, citekey_input(metadata), metadata.doi, metadata.isbn);
  if (!chosen) return std::unexpected(chosen.error());
  if (const auto* existing = std::get_if<CitekeyExisting>(&*chosen)) return AddedExisting{existing->key};
  const std::string key = std::get<CitekeyNew>(*chosen).key;

  // One reading serves creation, provenance and the audit event, so these times agree exactly;
  // only the second write takes a fresh updated_at.
  const DateTime now = clock.now();
  Entry entry;
  entry.schema_version = 1;
  entry.key = key;
  entry.audit_status = status;
  entry.created_at = now;
  entry.updated_at = now;
  entry.metadata = std::move(metadata);
  entry.provenance = Provenance{DiscoveredBy::Agent, now, source};
  entry.citekey_algorithm_version = kCitekeyAlgorithmVersion;
  if (auto w = write_entry(root, entry); !w) return std::unexpected(w.error());

  if (status == AuditStatus::Verified) {
    AuditEvent event;
    event.at = now;
    event.by = source;
    event.schema_version = 1;
    switch (kind) {
      case IdentifierKind::Doi: event.fields_matched = {"doi", "title"}; break;
      case IdentifierKind::Arxiv: event.fields_matched = {"arxiv_id", "title"}; break;
      case IdentifierKind::Isbn: event.fields_matched = {"isbn"}; break;
      case IdentifierKind::Url: event.fields_matched = {"url"}; break;
    }
    // The event is appended to the entry as read back from disk, so a first write that cannot be
    // read again is reported as an error here.
    auto stored = read_entry(root, key);
    if (!stored) return std::unexpected(stored.error());
    stored->audits.push_back(std::move(event));
    stored->updated_at = clock.now();
    if (auto w = write_entry(root, *stored); !w) return std::unexpected(w.error());
  }
  return AddedNew{key, status};
}

}  // namespace velmora::cite
