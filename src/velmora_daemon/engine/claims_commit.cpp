#include "velmora_daemon/engine/claims_commit.hpp"

#include <nlohmann/json.hpp>

#include "velmora_claims/claim.hpp"
#include "velmora_daemon/engine/write_batch.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

std::string to_json_text(const CommitClaimResult& r) {
  nlohmann::json id = r.claim_id;
  return "{\"claim_id\":" + id.dump() + ",\"edges_added\":" + std::to_string(r.edges_added) + "}";
}

std::expected<CommitClaimResult, EngineError> commit_claim(OperationHost& host, hg::WorkspaceId workspace,
                                                           hg::NodeId claim,
                                                           const std::vector<claims::EvidenceRef>& evidence,
                                                           std::stop_token stop) {
  auto registry = check_workspace(host, workspace);
  if (!registry) return std::unexpected(std::move(registry.error()));

  auto write = WriteSection::begin(host, workspace, stop);
  if (!write) return std::unexpected(std::move(write.error()));

  auto stored = write->store().get_node(claim);
  if (!stored) return std::unexpected(EngineError::substrate(std::move(stored.error())));
  if (!*stored) return std::unexpected(EngineError::unknown_document(claim.to_string()));

  // Every reference resolves and every record builds before the one write,
  // so a reference that does not resolve stores nothing.
  auto drafts = claims::draft_commit(claim, evidence, workspace, write->store());
  if (!drafts) return std::unexpected(EngineError::claims(std::move(drafts.error())));
  WriteBatch batch(workspace, *registry);
  if (auto added = batch.add(std::move(*drafts)); !added)
    return std::unexpected(EngineError::substrate(std::move(added.error())));

  if (auto committed = write->commit(batch); !committed) return std::unexpected(std::move(committed.error()));

  // Stored now or before, every edge is bound.
  return CommitClaimResult{.claim_id = claim.to_string(),
                           .edges_added = static_cast<std::uint32_t>(batch.edges().size())};
}

}  // namespace velmora::daemon::engine
