#include "velmora_daemon/engine/findings_attest.hpp"

#include <algorithm>

#include "hypergraph_core/construct.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_daemon/engine/write_batch.hpp"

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

  auto write = WriteSection::begin(host, workspace, stop);
  if (!write) return std::unexpected(std::move(write.error()));

  // The attestation and its scope go in together or not at all.
  WriteBatch batch(workspace, *registry);
  if (auto added = batch.add_node(attestation_id, claims::static_kind(claims::kKindNoFindingsAttestation), attrs,
                                  creator);
      !added)
    return std::unexpected(EngineError::substrate(std::move(added.error())));
  const hg::SchemaKind scope_kind = claims::static_kind(claims::kKindNoFindingsScope);
  for (auto target : scope) {
    if (auto added = batch.add_edge(scope_kind, attestation_id, target, nlohmann::json::object(), creator); !added)
      return std::unexpected(EngineError::substrate(std::move(added.error())));
  }
  auto appended = write->commit(batch);
  if (!appended) return std::unexpected(std::move(appended.error()));

  RegisterNoFindingsResult result{
      .attestation_id = attestation_id.to_string(),
      .edges_minted = static_cast<std::uint32_t>(std::ranges::count(appended->edges, true))};
  return result;
}

}  // namespace velmora::daemon::engine
