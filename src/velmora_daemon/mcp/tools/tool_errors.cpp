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
    default: return kind_error(codes::kInternalError, e.message(), "engine_internal");
  }
}

McpError bad_args_error(std::string message, std::string_view kind) {
  return kind_error(codes::kInvalidParams, std::move(message), kind);
}

McpError cite_error_to_mcp(const cite::CiteError& e) {
  if (const auto* missing = e.get<cite::CiteError::EntryNotFound>()) {
    McpError out = kind_error(codes::kInvalidParams, e.message(), "cite_entry_not_found");
    (*out.data)["key"] = missing->key;
    return out;
  }
  if (const auto* bad = e.get<cite::CiteError::InvalidCitekey>())
    return kind_error(codes::kInvalidParams, bad->reason, "cite_invalid_citekey");
  return kind_error(codes::kInternalError, e.message(), "cite_internal");
}

McpError cancelled_error() { return plain_error(codes::kInternalError, "request cancelled"); }

McpError add_citation_error_to_mcp(const cite::AddCitationError& e) {
  if (const auto* cite = std::get_if<cite::CiteError>(&e)) return cite_error_to_mcp(*cite);
  if (const auto* unresolved = std::get_if<cite::CitationUnresolved>(&e))
    return kind_error(codes::kInternalError, unresolved->reason, "cite_add_unresolved");
  return cancelled_error();
}

McpError zotero_sync_error_to_mcp(const cite::ZoteroSyncError& e) {
  if (const auto* cite = std::get_if<cite::CiteError>(&e)) return cite_error_to_mcp(*cite);
  if (const auto* no_root = std::get_if<cite::NoBaseDirectory>(&e))
    return kind_error(codes::kInternalError, "could not resolve secrets path: " + no_root->message, "no_velmora_root");
  return cancelled_error();
}

McpError rank_citations_error_to_mcp(const cite::RankCitationsError& e) {
  if (const auto* cite = std::get_if<cite::CiteError>(&e)) return cite_error_to_mcp(*cite);
  if (const auto* load = std::get_if<cite::EmbedderLoadFailed>(&e))
    return kind_error(codes::kInternalError, "bge load: " + load->message, "embedder_load_failure");
  if (const auto* embed = std::get_if<cite::ClaimEmbedFailed>(&e))
    return kind_error(codes::kInternalError, "embed claim: " + embed->message, "embed_failure");
  if (std::holds_alternative<cite::ClaimEmbedEmpty>(e))
    return kind_error(codes::kInternalError, "embedder returned 0 vectors for claim", "embed_empty");
  return cancelled_error();
}

namespace {

McpError with_key(McpError e, std::string_view key) {
  (*e.data)["key"] = key;
  return e;
}

McpError library_open_error_to_mcp(const cite::LibraryReadError& e) {
  return kind_error(codes::kInternalError, "open library: " + e.reason, "library_open_failure");
}

}  // namespace

McpError library_list_error_to_mcp(const cite::LibraryReadError& e) {
  using Step = cite::LibraryReadError::Step;
  switch (e.step) {
    case Step::Open: return library_open_error_to_mcp(e);
    case Step::List: return kind_error(codes::kInternalError, "list keys: " + e.reason, "library_list_failure");
    case Step::Entry: break;
  }
  return with_key(kind_error(codes::kInternalError, "read " + e.key + ": " + e.reason, "library_entry_failure"), e.key);
}

McpError library_entry_error_to_mcp(const cite::LibraryReadError& e) {
  if (e.step == cite::LibraryReadError::Step::Open) return library_open_error_to_mcp(e);
  return with_key(kind_error(codes::kInvalidParams, "entry " + e.key + ": " + e.reason, "library_entry_not_found"),
                  e.key);
}

McpError ocr_error_to_mcp(const cite::OcrReadError& e, std::string_view key) {
  using Kind = cite::OcrReadError::Kind;
  switch (e.kind) {
    case Kind::FileMissing:
      return with_key(
          kind_error(codes::kInvalidParams, "ocr file " + e.path.string() + ": " + e.reason, "ocr_file_missing"), key);
    case Kind::NotUtf8:
      return with_key(kind_error(codes::kInternalError, "utf-8: " + e.reason, "ocr_utf8_failure"), key);
    case Kind::BadLine: break;
  }
  McpError out = with_key(kind_error(codes::kInternalError, "ocr parse line " + std::to_string(e.line) + ": " + e.reason,
                                     "ocr_parse_failure"),
                          key);
  (*out.data)["line"] = e.line;
  return out;
}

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
    case K::Spawn: break;
  }
  return kind_error(codes::kInternalError, e.message, "claim_verify_spawn_failure");
}

McpError feedback_error_to_mcp(const operations::FeedbackError& e) {
  McpError out = kind_error(e.invalid_params() ? codes::kInvalidParams : codes::kInternalError, e.message(), e.code());
  if (e.kind() == operations::FeedbackErrorKind::InvalidKind) (*out.data)["supplied"] = e.detail();
  if (e.kind() == operations::FeedbackErrorKind::ServerError) (*out.data)["http_status"] = e.http_status();
  return out;
}

}  // namespace velmora::daemon::mcp
