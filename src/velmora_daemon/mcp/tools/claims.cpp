// Claim authoring, commit, provenance and finding tools: each argument record
// is the claims model's request (or holds its parsed id and references),
// decoded so by the route; each tool runs the engine operation on the bound
// workspace and maps an engine failure once, here.
#include <nlohmann/json.hpp>

#include "velmora_daemon/engine/claims_author.hpp"
#include "velmora_daemon/engine/claims_commit.hpp"
#include "velmora_daemon/engine/claims_provenance.hpp"
#include "velmora_daemon/engine/findings_attest.hpp"
#include "velmora_daemon/engine/findings_register.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"

namespace velmora::daemon::mcp {

ToolOutcome velmora_get_provenance(const CallContext& ctx, GetProvenanceArgs args) {
  auto host = engine_host(ctx);
  auto chain = engine::get_provenance(host, bound_workspace(ctx), args.claim_id);
  if (!chain) return std::unexpected(engine_error_to_mcp(chain.error()));
  return json_tool_result(*chain);
}

ToolOutcome velmora_author_claim(const CallContext& ctx, AuthorClaimArgs req) {
  auto host = engine_host(ctx);
  auto id = engine::author_claim(host, bound_workspace(ctx), req, ctx.request.stop);
  if (!id) return std::unexpected(engine_error_to_mcp(id.error()));
  return json_tool_result(nlohmann::json{{"claim_id", id->to_string()}});
}

ToolOutcome velmora_commit_claim(const CallContext& ctx, CommitClaimArgs args) {
  auto host = engine_host(ctx);
  auto result = engine::commit_claim(host, bound_workspace(ctx), args.claim_id, args.evidence, ctx.request.stop);
  if (!result) return std::unexpected(engine_error_to_mcp(result.error()));
  return json_tool_result(*result);
}

ToolOutcome velmora_register_finding(const CallContext& ctx, RegisterFindingArgs req) {
  auto host = engine_host(ctx);
  auto response = engine::register_finding(host, bound_workspace(ctx), req, ctx.request.stop);
  if (!response) return std::unexpected(engine_error_to_mcp(response.error()));
  return json_tool_result(*response);
}

ToolOutcome velmora_register_no_findings(const CallContext& ctx, RegisterNoFindingsArgs req) {
  auto host = engine_host(ctx);
  auto result = engine::register_no_findings(host, bound_workspace(ctx), req, ctx.request.stop);
  if (!result) return std::unexpected(engine_error_to_mcp(result.error()));
  return json_tool_result(*result);
}

}  // namespace velmora::daemon::mcp
