// Claim verification through the outside verifier, which answers at the path
// of the running program.
#include <stop_token>

#include "velmora_daemon/engine/claim_verify.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_platform/process.hpp"

namespace velmora::daemon::mcp {

ToolOutcome velmora_claim_verify(const CallContext& ctx, ClaimVerifyArgs args) {
  // Transport-only servers (tests) have no engine; their running program is
  // a test binary, which must never be started as the verifier.
  if (!ctx.server || !ctx.server->engine) return not_implemented(ctx);
  auto exe = platform::current_exe_path();
  if (!exe) {
    return std::unexpected(kind_error(codes::kInternalError, "current_exe: " + exe.error(),
                                      engine::kClaimVerifySpawnFailure));
  }
  // A cancelled task kills the verifier; a plain call waits for it to exit.
  std::stop_token stop = ctx.task ? ctx.request.stop : std::stop_token{};
  auto report = engine::run_claim_verify(*exe, args.claim_id, args.workspace, std::move(stop));
  if (!report) return std::unexpected(std::move(report.error()));
  return json_tool_result(*report);
}

}  // namespace velmora::daemon::mcp
