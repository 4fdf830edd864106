/*
 * Picks the tool error's numeric code and kind string from the indexer error's kind alone; the
 * message text plays no part in the choice.
 */
#include "velmora_rust_indexer/rust_index_mcp.hpp"

namespace velmora::rust_indexer {

daemon::mcp::McpError rust_index_error_to_mcp(const IndexerError& error) {
  namespace codes = daemon::mcp::codes;
  using K = IndexerError::Kind;
  // The default also catches any kind added later, which then reports as an internal error until
  // it gets its own case here.
  switch (error.kind()) {
    case K::MissingWorkspaceIdSidecar:
    case K::InvalidWorkspaceId:
      return daemon::mcp::kind_error(codes::kInvalidParams, error.message(), "rust_corrupt_index");
    case K::NoIndex: return daemon::mcp::kind_error(codes::kInvalidParams, error.message(), "rust_no_index");
    case K::WorkspaceRootNotFound:
      return daemon::mcp::kind_error(codes::kInvalidParams, error.message(), "rust_workspace_root_not_found");
    default: return daemon::mcp::kind_error(codes::kInternalError, error.message(), "rust_query_internal");
  }
}

}  // namespace velmora::rust_indexer
