/*
 * Answers a call to an unbuilt tool with an engine error made from the tool's name.
 */
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"

namespace velmora::daemon::mcp {

ToolOutcome not_implemented(const CallContext& ctx) {
  return std::unexpected(engine::engine_error_to_mcp(engine::EngineError::not_implemented(ctx.tool_name)));
}

}  // namespace velmora::daemon::mcp
