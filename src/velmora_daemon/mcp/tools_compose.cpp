// The composer tool; the composer is not built yet.
#include "velmora_daemon/mcp/handlers.hpp"

namespace velmora::daemon::mcp {

ToolOutcome velmora_compose(const CallContext& ctx, ComposeArgs) { return not_implemented(ctx); }

}  // namespace velmora::daemon::mcp
