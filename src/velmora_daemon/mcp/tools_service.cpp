// Feedback and update status; their services are not built yet.
#include "velmora_daemon/mcp/handlers.hpp"

namespace velmora::daemon::mcp {

ToolOutcome report_feedback(const CallContext& ctx, ReportFeedbackArgs) { return not_implemented(ctx); }
ToolOutcome update_status(const CallContext& ctx, EmptyArgs) { return not_implemented(ctx); }

}  // namespace velmora::daemon::mcp
