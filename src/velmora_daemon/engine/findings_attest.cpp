/*
 * Records that a scope was inspected without findings. The workspace check and the parsing of the
 * scope ids come first, so bad input is refused before the records are drafted or the write lock
 * is taken; the drafts are then committed in one go and the commit's answer supplies the edge
 * count.
 */
#include "velmora_daemon/engine/findings_attest.hpp"

#include <algorithm>

#include "velmora_daemon/engine/write_batch.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

void write_json(common::JsonOut& out, const RegisterNoFindingsResult& r) {
  out.begin_object().key("attestation_id").str(r.attestation_id).key("edges_minted").uint(r.edges_minted).end_object();
}

std::expected<RegisterNoFindingsResult, EngineError> register_no_findings(
    OperationHost& host, hg::WorkspaceId workspace, const claims::RegisterNoFindingsRequest& req,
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
  claims::RecordDrafts drafts = claims::draft_no_findings(workspace, req, scope);
  // Relies on the attestation being the first drafted node, and is copied out here because the
  // drafts are moved into the commit below.
  const hg::NodeId attestation_id = drafts.nodes.front().id;

  auto write = WriteSection::begin(host, workspace, stop);
  if (!write) return std::unexpected(std::move(write.error()));

  // The attestation and its scope go in together or not at all.
  auto appended = write->commit(*registry, std::move(drafts));
  if (!appended) return std::unexpected(std::move(appended.error()));

  // The commit answers one flag per edge, true when it was newly stored: flags {true, false, true}
  // give 2.
  return RegisterNoFindingsResult{
      .attestation_id = attestation_id.to_string(),
      .edges_minted = static_cast<std::uint32_t>(std::ranges::count(appended->edges, true))};
}

}  // namespace velmora::daemon::engine
