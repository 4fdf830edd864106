// Claim verification through the outside verifier, which answers at the path
// of the running program.
#include <stop_token>

#include "velmora_daemon/engine/claim_verify.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"
#include "velmora_platform/process_identity.hpp"

namespace velmora::daemon::mcp {

ToolOutcome velmora_claim_verify(const CallContext& ctx, ClaimVerifyArgs args) {
  using Error = engine::ClaimVerifyError;
  auto exe = platform::current_exe_path();
  if (!exe) return std::unexpected(claim_verify_error_to_mcp(Error{Error::Kind::Spawn, "current_exe: " + exe.error(), {}}));
  // A cancelled task kills the verifier; a plain call waits for it to exit.
  std::stop_token stop = ctx.task ? ctx.request.stop : std::stop_token{};
  auto report = engine::run_claim_verify(*exe, args.claim_id, args.workspace, std::move(stop));
  if (!report) return std::unexpected(claim_verify_error_to_mcp(report.error()));
  return json_tool_result(*report);
}

}  // namespace velmora::daemon::mcp
