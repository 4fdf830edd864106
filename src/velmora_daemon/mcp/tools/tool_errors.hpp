#pragma once
// The one mapping from a citation-library error to an MCP tool error, shared
// by every tool that hands a library error on.
#include "velmora_cite/error.hpp"
#include "velmora_daemon/mcp/mcp_error.hpp"

namespace velmora::daemon::mcp {

// EntryNotFound: -32602 "entry not found: <key>", data {"key", "kind":"cite_entry_not_found"};
// InvalidCitekey: -32602 with the reason alone, kind "cite_invalid_citekey";
// anything else: -32603 with the error's text, kind "cite_internal".
[[nodiscard]] McpError cite_error_to_mcp(const cite::CiteError& e);

}  // namespace velmora::daemon::mcp
