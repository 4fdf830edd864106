// Feedback and update status.
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"
#include "velmora_daemon/operations/feedback.hpp"
#include "velmora_daemon/operations/update_status.hpp"

namespace velmora::daemon::mcp {

ToolOutcome report_feedback(const CallContext& ctx, ReportFeedbackArgs input) {
  // The decoded record is itself the operation's request, so it is passed on unchanged along with
  // the request's stop token.
  auto receipt = operations::send_feedback(input, ctx.request.stop);
  if (!receipt) return std::unexpected(feedback_error_to_mcp(receipt.error()));
  return json_tool_result(*receipt);
}

// Has no error branch: whatever read_update_status returns is written as the answer.
ToolOutcome update_status(const CallContext& ctx, EmptyArgs) {
  update::UpdaterOptions options;
  options.stop = ctx.request.stop;
  return json_tool_result(operations::read_update_status(std::move(options)));
}

}  // namespace velmora::daemon::mcp
