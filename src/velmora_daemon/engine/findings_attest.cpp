#include "velmora_daemon/engine/findings_attest.hpp"

#include <algorithm>

#include "hypergraph_core/construct.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

std::string to_json_text(const RegisterNoFindingsResult& r) {
  return "{\"attestation_id\":" + nlohmann::json(r.attestation_id).dump() +
         ",\"edges_minted\":" + std::to_string(r.edges_minted) + "}";
}

std::expected<RegisterNoFindingsResult, EngineError> register_no_findings(OperationHost& host,
                                                                           hg::WorkspaceId workspace,
                                                                           const RegisterNoFindingsRequest& req,
                                                                           std::stop_token stop) {
  auto registry = check_workspace(host, workspace);
  if (!registry) return std::unexpected(std::move(registry.error()));

  std::vector<hg::NodeId> scope;
  scope.reserve(req.scope_node_ids.size());
  for (const auto& text : req.scope_node_ids) {
    auto id = hg::NodeId::parse(text);
    if (!id)
      return std::unexpected(EngineError::bad_request("bad scope_node_id `" + text +
                                                      "`: " + hg::HypergraphError::invalid_ulid(id.error()).message()));
    scope.push_back(*id);
  }
  std::vector<std::string> sorted;
  sorted.reserve(scope.size());
  for (auto id : scope) sorted.push_back(id.to_string());
  std::ranges::sort(sorted);
  const std::string payload = nlohmann::json(sorted).dump();
  const hg::NodeId attestation_id = claims::derive_node_id(
      "no_findings_attestation::" + workspace.to_string() + "::" + req.agent, payload);

  const nlohmann::json attrs = {{"scope_summary", req.scope_summary},
                                {"scope_node_ids", req.scope_node_ids},
                                {"agent", req.agent},
                                {"registered_at", static_cast<std::uint64_t>(hg::unix_seconds_now())}};
  const hg::PrincipalId creator = hg::PrincipalId::mint();

  auto section = host.write_stores();
  auto store = writing_store(section, workspace, stop);
  if (!store) return std::unexpected(std::move(store.error()));

  auto node = hg::node_new(hg::NewNode{.id = attestation_id,
                                       .workspace_id = workspace,
                                       .kind = claims::static_kind(claims::kKindNoFindingsAttestation),
                                       .schema_version = kOperationSchemaVersion,
                                       .attrs = attrs,
                                       .i18n = {},
                                       .created_at = std::nullopt,
                                       .created_by = creator},
                           **registry);
  if (!node) return std::unexpected(EngineError::substrate(std::move(node.error())));

  std::vector<hg::Edge> edges;
  edges.reserve(scope.size());
  const hg::SchemaKind scope_kind = claims::static_kind(claims::kKindNoFindingsScope);
  for (auto target : scope) {
    auto edge = hg::edge_new(hg::NewEdge{.id = claims::derive_edge_id(attestation_id, scope_kind.str(), target),
                                         .workspace_id = workspace,
                                         .kind = scope_kind,
                                         .schema_version = kOperationSchemaVersion,
                                         .source = attestation_id,
                                         .targets = {target},
                                         .attrs = nlohmann::json::object(),
                                         .created_at = std::nullopt,
                                         .created_by = creator},
                             **registry);
    if (!edge) return std::unexpected(EngineError::substrate(std::move(edge.error())));
    edges.push_back(std::move(*edge));
  }
  // The attestation and its scope go in together or not at all.
  auto appended = (*store)->append_records(std::span(&*node, 1), edges);
  if (!appended) return std::unexpected(EngineError::substrate(std::move(appended.error())));

  RegisterNoFindingsResult result{
      .attestation_id = attestation_id.to_string(),
      .edges_minted = static_cast<std::uint32_t>(std::ranges::count(appended->edges, true))};
  return result;
}

}  // namespace velmora::daemon::engine
