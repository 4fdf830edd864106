/*
 * Turns the error types of the components into McpError values by looking at their kind or variant
 * and choosing a code, a kind string and a message. Extra members such as "key" or "line" are
 * added afterwards to the data object that kind_error has filled, so that call has to come first.
 * Mappers build on each other: a code-cites error goes on to the indexer or the citation mapper,
 * and the citation mapper hands OCR failures to a helper of its own. They share no state.
 */
#include "velmora_daemon/mcp/tools/tool_errors.hpp"

namespace velmora::daemon::mcp {

McpError engine_error_to_mcp(const engine::EngineError& e) {
  using K = engine::EngineError::Kind;
  switch (e.kind()) {
    case K::UnknownWorkspace:
    case K::UnknownDocument:
    case K::UnknownSpan: return kind_error(codes::kInvalidParams, e.message(), "engine_not_found");
    case K::BadRequest:
    case K::Claims: return kind_error(codes::kInvalidParams, e.message(), "engine_bad_request");
    // A kind added to the engine later lands here without a build error, so one that is the
    // caller's fault needs its own case above.
    default: return kind_error(codes::kInternalError, e.message(), "engine_internal");
  }
}

McpError bad_args_error(std::string message, std::string_view kind) {
  return kind_error(codes::kInvalidParams, std::move(message), kind);
}

namespace {

McpError with_key(McpError e, std::string_view key) {
  (*e.data)["key"] = key;
  return e;
}

// The OCR reader's failures: each names the key asked for.
McpError ocr_read_error(const cite::CiteError& e) {
  using E = cite::CiteError;
  // The variant is tested by type because each alternative carries its own key. A missing file
  // counts as a bad parameter, while a file that is there but unreadable as text or JSON is an
  // internal error.
  if (const auto* missing = e.get<E::OcrFileMissing>())
    return with_key(kind_error(codes::kInvalidParams, e.message(), "ocr_file_missing"), missing->key);
  if (const auto* utf8 = e.get<E::OcrNotUtf8>())
    return with_key(kind_error(codes::kInternalError, e.message(), "ocr_utf8_failure"), utf8->key);
  // std::get throws std::bad_variant_access for any other alternative, so this may be called only
  // with one of the three OCR errors. cite_error_to_mcp ensures that through its case labels.
  const auto& bad = std::get<E::OcrBadLine>(e.variant());
  McpError out = with_key(kind_error(codes::kInternalError, e.message(), "ocr_parse_failure"), bad.key);
  (*out.data)["line"] = bad.line;
  return out;
}

}  // namespace

McpError cite_error_to_mcp(const cite::CiteError& e) {
  using E = cite::CiteError;
  using K = E::Kind;
  // No default: a new variant does not build until it has its row.
  switch (e.kind()) {
    // The case label and the type named in std::get have to agree; if only one is changed, the
    // std::get throws.
    case K::EntryNotFound:
      return with_key(kind_error(codes::kInvalidParams, e.message(), "cite_entry_not_found"),
                      std::get<E::EntryNotFound>(e.variant()).key);
    case K::InvalidCitekey:
      return kind_error(codes::kInvalidParams, std::get<E::InvalidCitekey>(e.variant()).reason, "cite_invalid_citekey");
    // These share one code and one kind, EntryExists and LibraryLocked included; a client can tell
    // them apart only by the message.
    case K::Io:
    case K::TomlParse:
    case K::TomlSerialise:
    case K::Sqlite:
    case K::Http:
    case K::EntryExists:
    case K::PdfAlreadyLinked:
    case K::SupplementAlreadyAttached:
    case K::AuditFailed:
    case K::UpstreamUnavailable:
    case K::LibraryLocked:
    case K::NotImplementedYet:
    case K::ZoteroUnauthorised:
    case K::ZoteroRateLimited:
    case K::ArxivRateLimited:
    case K::ZoteroConflict:
    case K::ZoteroMalformed:
    case K::Json:
    case K::ZoteroCredentialsMissing:
    case K::SecretsPermissionDenied:
      return kind_error(codes::kInternalError, e.message(), "cite_internal");
    case K::CitationUnresolved:
      return kind_error(codes::kInternalError, e.message(), "cite_add_unresolved");
    case K::NoBaseDirectory:
      return kind_error(codes::kInternalError, e.message(), "no_velmora_root");
    case K::EmbedderLoadFailed:
      return kind_error(codes::kInternalError, e.message(), "embedder_load_failure");
    case K::ClaimEmbedFailed:
      return kind_error(codes::kInternalError, e.message(), "embed_failure");
    case K::ClaimEmbedEmpty:
      return kind_error(codes::kInternalError, e.message(), "embed_empty");
    case K::Cancelled:
      // Drops the error's own text, so a cancelled citation call gets the same answer as any other
      // use of cancelled_error.
      return cancelled_error();
    case K::OcrFileMissing:
    case K::OcrNotUtf8:
    case K::OcrBadLine:
      return ocr_read_error(e);
  }
  // Reached only when kind() holds a value outside the enum, since each case above returns.
  return kind_error(codes::kInternalError, e.message(), "cite_internal");
}

McpError library_read_error_to_mcp(const cite::LibraryReadError& e) {
  using C = cite::LibraryReadErrc;
  switch (e.code) {
    case C::open: return kind_error(codes::kInternalError, e.message(), "library_open_failure");
    case C::list: return kind_error(codes::kInternalError, e.message(), "library_list_failure");
    // The caller asked for a list and did not name this key, so it is an internal error. In the
    // entry case the key came from the request, and the answer is a bad parameter.
    case C::listed_entry:
      return with_key(kind_error(codes::kInternalError, e.message(), "library_entry_failure"), e.key);
    case C::entry: break;
  }
  // Handles C::entry and also any value outside the enum.
  return with_key(kind_error(codes::kInvalidParams, e.message(), "library_entry_not_found"), e.key);
}

McpError cancelled_error() { return plain_error(codes::kInternalError, "request cancelled"); }

McpError indexer_error_to_mcp(const rust_indexer::IndexerError& e) {
  using K = rust_indexer::IndexerError::Kind;
  switch (e.kind()) {
    case K::MissingWorkspaceIdSidecar:
    case K::InvalidWorkspaceId: return kind_error(codes::kInvalidParams, e.message(), "rust_corrupt_index");
    case K::NoIndex: return kind_error(codes::kInvalidParams, e.message(), "rust_no_index");
    case K::WorkspaceRootNotFound:
      return kind_error(codes::kInvalidParams, e.message(), "rust_workspace_root_not_found");
    default: return kind_error(codes::kInternalError, e.message(), "rust_query_internal");
  }
}

McpError code_cites_error_to_mcp(const rust_indexer::CodeCitesError& e) {
  // The error holds one of two types. std::get below relies on that: a third alternative would
  // throw there until it is given a branch.
  if (const auto* index = std::get_if<rust_indexer::IndexerError>(&e)) return indexer_error_to_mcp(*index);
  return cite_error_to_mcp(std::get<cite::CiteError>(e));
}

McpError claim_verify_error_to_mcp(const engine::ClaimVerifyError& e) {
  using K = engine::ClaimVerifyError::Kind;
  switch (e.kind) {
    case K::Cancelled: return kind_error(codes::kInternalError, e.message, "claim_verify_cancelled");
    case K::Envelope: {
      McpError out = kind_error(codes::kInternalError, e.message, "claim_verify_envelope_parse_failure");
      (*out.data)["stderr"] = e.stderr_text;
      return out;
    }
    // Spawn leaves the switch for the return at the end, which also catches a value outside the
    // enum.
    case K::Spawn: break;
  }
  return kind_error(codes::kInternalError, e.message, "claim_verify_spawn_failure");
}

McpError feedback_error_to_mcp(const operations::FeedbackError& e) {
  // The error itself decides whose fault it is through invalid_params(), and its code() becomes
  // the kind, so a new feedback error needs no row here unless it has data to add.
  McpError out = kind_error(e.invalid_params() ? codes::kInvalidParams : codes::kInternalError, e.message(), e.code());
  // An error has one kind, so at most one of these two members is added; for the remaining kinds
  // the data stays as kind_error made it.
  if (e.kind() == operations::FeedbackErrorKind::InvalidKind) (*out.data)["supplied"] = e.detail();
  if (e.kind() == operations::FeedbackErrorKind::ServerError) (*out.data)["http_status"] = e.http_status();
  return out;
}

}  // namespace velmora::daemon::mcp
