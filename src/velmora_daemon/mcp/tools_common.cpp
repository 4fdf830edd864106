/*
 * Builds the shared error outcome for unbuilt tools, naming the tool from the call context.
 */
#include "velmora_daemon/mcp/handlers.hpp"

namespace velmora::daemon::mcp {

ToolOutcome not_implemented(const CallContext& ctx) {
  return std::unexpected(kind_error(codes::kInternalError, "not implemented: " + ctx.tool_name, "engine_internal"));
}

}  // namespace velmora::daemon::mcp
