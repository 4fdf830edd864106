#pragma once
// The tool error of each component's failure: every component returns its
// own error type, and a tool handler maps it here, once, as it answers. The
// message is the error's own text; `data` carries {"kind": code}.
#include <string>
#include <string_view>

#include "velmora_cite/add_citation.hpp"
#include "velmora_cite/citation_ranking.hpp"
#include "velmora_cite/error.hpp"
#include "velmora_cite/library_listing.hpp"
#include "velmora_cite/ocr_blocks.hpp"
#include "velmora_cite/zotero_sync.hpp"
#include "velmora_daemon/engine/claim_verify.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/mcp/mcp_error.hpp"
#include "velmora_daemon/operations/feedback.hpp"
#include "velmora_rust_indexer/indexer_error.hpp"
#include "velmora_rust_indexer/queries.hpp"

namespace velmora::daemon::mcp {

// "engine_not_found" (-32602) for the three unknown-* variants,
// "engine_bad_request" (-32602) for BadRequest and Claims, whatever the
// claims error inside, and "engine_internal" (-32603) for the rest.
[[nodiscard]] McpError engine_error_to_mcp(const engine::EngineError& e);

// -32602 with the message and data {"kind": kind}: for arguments that decode
// but do not form the engine's request ("invalid claim_id: ...",
// "claim_id").
[[nodiscard]] McpError bad_args_error(std::string message, std::string_view kind);

// EntryNotFound: -32602 "entry not found: <key>", data {"key", "kind":"cite_entry_not_found"};
// InvalidCitekey: -32602 with the reason alone, kind "cite_invalid_citekey";
// anything else: -32603 with the error's text, kind "cite_internal".
[[nodiscard]] McpError cite_error_to_mcp(const cite::CiteError& e);

// -32603 "request cancelled", no data: nobody reads it, the caller has gone.
[[nodiscard]] McpError cancelled_error();

// CiteError through cite_error_to_mcp; CitationUnresolved -32603 with its
// reason, kind "cite_add_unresolved"; Cancelled as cancelled_error.
[[nodiscard]] McpError add_citation_error_to_mcp(const cite::AddCitationError& e);

// CiteError through cite_error_to_mcp; NoBaseDirectory -32603 "could not
// resolve secrets path: <text>", kind "no_velmora_root"; Cancelled as
// cancelled_error.
[[nodiscard]] McpError zotero_sync_error_to_mcp(const cite::ZoteroSyncError& e);

// CiteError through cite_error_to_mcp; all -32603: EmbedderLoadFailed "bge
// load: <text>" embedder_load_failure, ClaimEmbedFailed "embed claim:
// <text>" embed_failure, ClaimEmbedEmpty "embedder returned 0 vectors for
// claim" embed_empty; Cancelled as cancelled_error.
[[nodiscard]] McpError rank_citations_error_to_mcp(const cite::RankCitationsError& e);

// The library tools' own texts, not cite_error_to_mcp's. Listing:
//   Open   -32603 "open library: <reason>"   library_open_failure
//   List   -32603 "list keys: <reason>"      library_list_failure
//   Entry  -32603 "read <key>: <reason>"     library_entry_failure, with "key"
[[nodiscard]] McpError library_list_error_to_mcp(const cite::LibraryReadError& e);
// Reading one entry: Open as above; Entry -32602 "entry <key>: <reason>",
// library_entry_not_found with "key".
[[nodiscard]] McpError library_entry_error_to_mcp(const cite::LibraryReadError& e);

// Each with "key" (the requested key) in data:
//   FileMissing  -32602 "ocr file <path>: <reason>"     ocr_file_missing
//   NotUtf8      -32603 "utf-8: <reason>"                ocr_utf8_failure
//   BadLine      -32603 "ocr parse line <i>: <reason>"   ocr_parse_failure, with "line"
[[nodiscard]] McpError ocr_error_to_mcp(const cite::OcrReadError& e, std::string_view key);

//   MissingWorkspaceIdSidecar, InvalidWorkspaceId  rust_corrupt_index            -32602
//   NoIndex                                        rust_no_index                 -32602
//   WorkspaceRootNotFound                          rust_workspace_root_not_found -32602
//   every other variant                            rust_query_internal           -32603
[[nodiscard]] McpError indexer_error_to_mcp(const rust_indexer::IndexerError& e);

// The cites query's index error through indexer_error_to_mcp, its library
// error through cite_error_to_mcp.
[[nodiscard]] McpError code_cites_error_to_mcp(const rust_indexer::CodeCitesError& e);

// All -32603: Spawn "claim_verify_spawn_failure", Cancelled
// "claim_verify_cancelled", Envelope "claim_verify_envelope_parse_failure"
// with the child's stderr as data member "stderr".
[[nodiscard]] McpError claim_verify_error_to_mcp(const engine::ClaimVerifyError& e);

// -32602 for the errors of the caller's input, -32603 for the others, with
// the error's code as kind; "supplied" (the kind given) for InvalidKind and
// "http_status" for ServerError join the data.
[[nodiscard]] McpError feedback_error_to_mcp(const operations::FeedbackError& e);

}  // namespace velmora::daemon::mcp
