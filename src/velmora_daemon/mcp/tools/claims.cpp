// Claim authoring, commit, provenance and finding tools: each builds the
// claims model's request from its argument record, runs the engine
// operation on the bound workspace and maps an engine failure once, here.
#include <nlohmann/json.hpp>

#include "velmora_claims/claim.hpp"
#include "velmora_claims/evidence_ref.hpp"
#include "velmora_claims/findings.hpp"
#include "velmora_daemon/engine/claims_author.hpp"
#include "velmora_daemon/engine/claims_commit.hpp"
#include "velmora_daemon/engine/claims_provenance.hpp"
#include "velmora_daemon/engine/findings_attest.hpp"
#include "velmora_daemon/engine/findings_register.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"

namespace velmora::daemon::mcp {

namespace {

namespace hg = hypergraph_core;

std::expected<hg::NodeId, McpError> claim_id_arg(std::string_view text) {
  auto id = hg::NodeId::parse(text);
  if (!id) {
    return std::unexpected(
        bad_args_error("invalid claim_id: " + hg::HypergraphError::invalid_ulid(id.error()).message(), "claim_id"));
  }
  return *id;
}

// The raw evidence values read as references, in order; the first that does
// not read ends it with the reader's message.
std::expected<std::vector<claims::EvidenceRef>, std::string> evidence_arg(const std::vector<nlohmann::json>& raw) {
  std::vector<claims::EvidenceRef> refs;
  refs.reserve(raw.size());
  for (const auto& value : raw) {
    auto ref = claims::evidence_ref_from_json(value);
    if (!ref) return std::unexpected(std::move(ref.error()));
    refs.push_back(std::move(*ref));
  }
  return refs;
}

// Fields left out keep the request's defaults. Evidence, then provenance:
// the two the request reads more strictly than the argument record.
std::expected<claims::ClaimCreateRequest, std::string> claim_request(AuthorClaimArgs args) {
  claims::ClaimCreateRequest req;
  req.text = std::move(args.text);
  auto evidence = evidence_arg(args.evidence);
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  req.evidence = std::move(*evidence);
  if (args.kind) req.kind = std::move(*args.kind);
  if (args.provenance) {
    auto provenance = claims::claim_provenance_from_string(*args.provenance);
    if (!provenance) return std::unexpected(std::move(provenance.error()));
    req.provenance = *provenance;
  }
  if (args.verified) req.verified = *args.verified;
  if (args.lang) req.lang = std::move(*args.lang);
  req.source_doc = std::move(args.source_doc);
  req.speaker_label = std::move(args.speaker_label);
  return req;
}

claims::FindingSeverity severity_of(FindingSeverityArg s) {
  switch (s) {
    case FindingSeverityArg::Critical: return claims::FindingSeverity::Critical;
    case FindingSeverityArg::Warning: return claims::FindingSeverity::Warning;
    case FindingSeverityArg::Info: break;
  }
  return claims::FindingSeverity::Info;
}

claims::EvidenceCoordKind coord_kind_of(EvidenceCoordKindArg k) {
  switch (k) {
    case EvidenceCoordKindArg::Page: return claims::EvidenceCoordKind::Page;
    case EvidenceCoordKindArg::Line: return claims::EvidenceCoordKind::Line;
    case EvidenceCoordKindArg::FigureId: return claims::EvidenceCoordKind::FigureId;
    case EvidenceCoordKindArg::EquationId: return claims::EvidenceCoordKind::EquationId;
    case EvidenceCoordKindArg::SectionId: break;
  }
  return claims::EvidenceCoordKind::SectionId;
}

}  // namespace

ToolOutcome velmora_get_provenance(const CallContext& ctx, GetProvenanceArgs args) {
  auto id = claim_id_arg(args.claim_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto host = engine_host(ctx);
  auto chain = engine::get_provenance(host, bound_workspace(ctx), *id);
  if (!chain) return std::unexpected(engine_error_to_mcp(chain.error()));
  return json_tool_result(*chain);
}

ToolOutcome velmora_author_claim(const CallContext& ctx, AuthorClaimArgs args) {
  auto req = claim_request(std::move(args));
  if (!req) return std::unexpected(bad_args_error("bad claim args: " + req.error(), "claim_args"));
  auto host = engine_host(ctx);
  auto id = engine::author_claim(host, bound_workspace(ctx), *req, ctx.request.stop);
  if (!id) return std::unexpected(engine_error_to_mcp(id.error()));
  return json_tool_result(nlohmann::json{{"claim_id", id->to_string()}});
}

ToolOutcome velmora_commit_claim(const CallContext& ctx, CommitClaimArgs args) {
  auto id = claim_id_arg(args.claim_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto evidence = evidence_arg(args.evidence);
  if (!evidence) return std::unexpected(bad_args_error("bad evidence: " + evidence.error(), "evidence"));
  auto host = engine_host(ctx);
  auto result = engine::commit_claim(host, bound_workspace(ctx), *id, *evidence, ctx.request.stop);
  if (!result) return std::unexpected(engine_error_to_mcp(result.error()));
  return text_tool_result(engine::to_json_text(*result));
}

ToolOutcome velmora_register_finding(const CallContext& ctx, RegisterFindingArgs args) {
  claims::RegisterFindingRequest req;
  req.agent = std::move(args.agent);
  req.explanation = std::move(args.explanation);
  req.severity = severity_of(args.severity);
  req.evidence_coords.reserve(args.evidence_coords.size());
  for (auto& c : args.evidence_coords) req.evidence_coords.push_back({coord_kind_of(c.kind), std::move(c.value)});
  req.claim_id = std::move(args.claim_id);
  req.span_ids = std::move(args.span_ids);
  req.rule_id = std::move(args.rule_id);
  auto host = engine_host(ctx);
  auto response = engine::register_finding(host, bound_workspace(ctx), req, ctx.request.stop);
  if (!response) return std::unexpected(engine_error_to_mcp(response.error()));
  return text_tool_result(engine::to_json_text(*response));
}

ToolOutcome velmora_register_no_findings(const CallContext& ctx, RegisterNoFindingsArgs args) {
  claims::RegisterNoFindingsRequest req{.agent = std::move(args.agent),
                                        .scope_summary = std::move(args.scope_summary),
                                        .scope_node_ids = std::move(args.scope_node_ids)};
  auto host = engine_host(ctx);
  auto result = engine::register_no_findings(host, bound_workspace(ctx), req, ctx.request.stop);
  if (!result) return std::unexpected(engine_error_to_mcp(result.error()));
  return text_tool_result(engine::to_json_text(*result));
}

}  // namespace velmora::daemon::mcp
