// Feedback and update status.
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"
#include "velmora_daemon/services/feedback.hpp"
#include "velmora_daemon/services/update_status.hpp"

namespace velmora::daemon::mcp {

ToolOutcome report_feedback(const CallContext& ctx, ReportFeedbackArgs args) {
  services::FeedbackInput input{.kind = std::move(args.kind),
                                .title = std::move(args.title),
                                .body = std::move(args.body),
                                .context = std::move(args.context)};
  auto receipt = services::send_feedback(input, ctx.request.stop);
  if (!receipt) return std::unexpected(feedback_error_to_mcp(receipt.error()));
  return json_tool_result(services::to_json(*receipt));
}

ToolOutcome update_status(const CallContext& ctx, EmptyArgs) {
  update::UpdaterOptions options;
  options.stop = ctx.request.stop;
  return text_tool_result(services::to_json_text(services::read_update_status(std::move(options))));
}

}  // namespace velmora::daemon::mcp
