// Claim authoring, commit, provenance and finding tools, through the engine.
#include <optional>

#include "velmora_daemon/engine/claims_engine_host.hpp"
#include "velmora_daemon/engine/claims_tools.hpp"
#include "velmora_daemon/engine/findings_tools.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"

namespace velmora::daemon::mcp {

namespace {

// Only transport-level tests build a server without an engine.
std::optional<engine::EngineHost> engine_host(const CallContext& ctx) {
  if (!ctx.server || !ctx.server->engine) return std::nullopt;
  return engine::EngineHost(*ctx.server->engine);
}

hypergraph_core::WorkspaceId bound_workspace(const CallContext& ctx) {
  return hypergraph_core::WorkspaceId::from_u128(ctx.server->workspace_id.value);
}

template <class T>
void put_optional(nlohmann::json& obj, const char* name, const std::optional<T>& v) {
  if (v) obj[name] = *v;
}

ToolOutcome from_json_answer(std::expected<nlohmann::json, McpError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return json_tool_result(*r);
}

ToolOutcome from_text_answer(std::expected<std::string, McpError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return text_tool_result(std::move(*r));
}

}  // namespace

ToolOutcome velmora_get_provenance(const CallContext& ctx, GetProvenanceArgs args) {
  auto host = engine_host(ctx);
  if (!host) return not_implemented(ctx);
  return from_json_answer(engine::run_get_provenance(*host, bound_workspace(ctx), args.claim_id));
}

ToolOutcome velmora_author_claim(const CallContext& ctx, AuthorClaimArgs args) {
  auto host = engine_host(ctx);
  if (!host) return not_implemented(ctx);
  nlohmann::json obj = nlohmann::json::object();
  obj["text"] = args.text;
  obj["evidence"] = args.evidence;
  put_optional(obj, "kind", args.kind);
  put_optional(obj, "provenance", args.provenance);
  put_optional(obj, "lang", args.lang);
  put_optional(obj, "verified", args.verified);
  put_optional(obj, "source_doc", args.source_doc);
  put_optional(obj, "speaker_label", args.speaker_label);
  return from_json_answer(engine::run_author_claim(*host, bound_workspace(ctx), obj, ctx.request.stop));
}

ToolOutcome velmora_commit_claim(const CallContext& ctx, CommitClaimArgs args) {
  auto host = engine_host(ctx);
  if (!host) return not_implemented(ctx);
  return from_text_answer(
      engine::run_commit_claim(*host, bound_workspace(ctx), args.claim_id, nlohmann::json(args.evidence), ctx.request.stop));
}

ToolOutcome velmora_register_finding(const CallContext& ctx, RegisterFindingArgs args) {
  auto host = engine_host(ctx);
  if (!host) return not_implemented(ctx);
  nlohmann::json obj = nlohmann::json::object();
  obj["agent"] = args.agent;
  obj["explanation"] = args.explanation;
  obj["severity"] = std::string(to_string(args.severity));
  nlohmann::json coords = nlohmann::json::array();
  for (const auto& c : args.evidence_coords) coords.push_back({{"kind", std::string(to_string(c.kind))}, {"value", c.value}});
  obj["evidence_coords"] = std::move(coords);
  put_optional(obj, "claim_id", args.claim_id);
  put_optional(obj, "rule_id", args.rule_id);
  if (!args.span_ids.empty()) obj["span_ids"] = args.span_ids;
  return from_text_answer(engine::run_register_finding(*host, bound_workspace(ctx), obj, ctx.request.stop));
}

ToolOutcome velmora_register_no_findings(const CallContext& ctx, RegisterNoFindingsArgs args) {
  auto host = engine_host(ctx);
  if (!host) return not_implemented(ctx);
  nlohmann::json obj = nlohmann::json::object();
  obj["agent"] = args.agent;
  obj["scope_summary"] = args.scope_summary;
  if (!args.scope_node_ids.empty()) obj["scope_node_ids"] = args.scope_node_ids;
  return from_text_answer(engine::run_register_no_findings(*host, bound_workspace(ctx), obj, ctx.request.stop));
}


}  // namespace velmora::daemon::mcp
