#pragma once
// The one mapping of an IndexerError onto an MCP tool error: the error's text
// as message and data {"kind": code}.
//   MissingWorkspaceIdSidecar, InvalidWorkspaceId  rust_corrupt_index            -32602
//   NoIndex                                        rust_no_index                 -32602
//   WorkspaceRootNotFound                          rust_workspace_root_not_found -32602
//   every other variant                            rust_query_internal           -32603
#include "velmora_daemon/mcp/mcp_error.hpp"
#include "velmora_rust_indexer/indexer_error.hpp"

namespace velmora::rust_indexer {

[[nodiscard]] daemon::mcp::McpError rust_index_error_to_mcp(const IndexerError& error);

}  // namespace velmora::rust_indexer
