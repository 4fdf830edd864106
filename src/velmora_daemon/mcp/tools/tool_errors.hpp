#pragma once
// The tool error of each component's failure: every component returns its
// own error type, and a tool handler maps it here, once, as it answers. The
// message is the error's own text; `data` carries {"kind": code}.
#include <string>
#include <string_view>

#include "velmora_cite/error.hpp"
#include "velmora_cite/library_listing.hpp"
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

// Every citation failure, the message being the error's own text unless
// said otherwise:
//   the store's and the services' variants
//     EntryNotFound       -32602 cite_entry_not_found, with "key"
//     InvalidCitekey      -32602 cite_invalid_citekey, the reason alone
//     every other one     -32603 cite_internal
//   the operations' variants, all -32603 unless said otherwise
//     CitationUnresolved  cite_add_unresolved
//     NoBaseDirectory     no_velmora_root
//     EmbedderLoadFailed  embedder_load_failure
//     ClaimEmbedFailed    embed_failure
//     ClaimEmbedEmpty     embed_empty
//     Cancelled           cancelled_error
//   the OCR reader's, each with "key" (the requested key)
//     OcrFileMissing      -32602 ocr_file_missing
//     OcrNotUtf8          ocr_utf8_failure
//     OcrBadLine          ocr_parse_failure, with "line"
[[nodiscard]] McpError cite_error_to_mcp(const cite::CiteError& e);

// The library readers' failures, with kinds of their own whatever the
// citation error underneath (an unknown key included), so they do not go
// through cite_error_to_mcp. The message is the error's text.
//   open          -32603 library_open_failure
//   list          -32603 library_list_failure
//   listed_entry  -32603 library_entry_failure, with "key"
//   entry         -32602 library_entry_not_found, with "key"
[[nodiscard]] McpError library_read_error_to_mcp(const cite::LibraryReadError& e);

// -32603 "request cancelled", no data: nobody reads it, the caller has gone.
[[nodiscard]] McpError cancelled_error();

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
