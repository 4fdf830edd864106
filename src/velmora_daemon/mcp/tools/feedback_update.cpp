// Feedback and update status.
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"
#include "velmora_daemon/operations/feedback.hpp"
#include "velmora_daemon/operations/update_status.hpp"

namespace velmora::daemon::mcp {

ToolOutcome report_feedback(const CallContext& ctx, ReportFeedbackArgs args) {
  operations::FeedbackInput input{.kind = std::move(args.kind),
                                .title = std::move(args.title),
                                .body = std::move(args.body),
                                .context = std::move(args.context)};
  auto receipt = operations::send_feedback(input, ctx.request.stop);
  if (!receipt) return std::unexpected(feedback_error_to_mcp(receipt.error()));
  return json_tool_result(operations::to_json(*receipt));
}

ToolOutcome update_status(const CallContext& ctx, EmptyArgs) {
  update::UpdaterOptions options;
  options.stop = ctx.request.stop;
  return text_tool_result(operations::to_json_text(operations::read_update_status(std::move(options))));
}

}  // namespace velmora::daemon::mcp
