#include "velmora_daemon/mcp/tools/tool_errors.hpp"

namespace velmora::daemon::mcp {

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

}  // namespace velmora::daemon::mcp
