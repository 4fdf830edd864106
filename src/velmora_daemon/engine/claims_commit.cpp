#include "velmora_daemon/engine/claims_commit.hpp"

#include <nlohmann/json.hpp>

#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_claims/resolve.hpp"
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

  const std::string claim_text = claim.to_string();
  auto stored = write->store().get_node(claim);
  if (!stored) return std::unexpected(EngineError::substrate(std::move(stored.error())));
  if (!*stored) return std::unexpected(EngineError::unknown_document(claim_text));

  // Every reference resolves and every record builds before the one write,
  // so a reference that does not resolve stores nothing. Each record gets a
  // creator of its own.
  auto substrate = [](hg::HypergraphError e) { return EngineError::substrate(std::move(e)); };
  WriteBatch batch(workspace, *registry);
  const hg::SchemaKind evidenced_by = claims::static_kind(claims::kKindClaimEvidencedBy);
  for (const auto& ref : evidence) {
    auto target = claims::resolve_evidence(ref, write->store(), workspace);
    if (!target) return std::unexpected(EngineError::claims(std::move(target.error())));
    if (target->record) batch.add_node(std::move(*target->record));
    if (auto added = batch.add_edge(evidenced_by, claim, target->id, {{"role", "supports"}, {"manual", true}},
                                    hg::PrincipalId::mint());
        !added)
      return std::unexpected(substrate(std::move(added.error())));
  }

  // The anchor's kind gives no unit, so indexing it adds nothing; it is
  // handed to the index like every node a write means to index.
  const nlohmann::json anchor_attrs = {{"claim_id", claim_text}};
  const hg::NodeId anchor = claims::derive_node_id("verification_anchor::" + claim_text, anchor_attrs.dump());
  if (auto added = batch.add_node(anchor, claims::kind_claim_verification_anchor(), anchor_attrs,
                                  hg::PrincipalId::mint(), WriteBatch::Index::Yes);
      !added)
    return std::unexpected(substrate(std::move(added.error())));
  if (auto added = batch.add_edge(claims::static_kind(claims::kKindClaimVerification), claim, anchor,
                                  {{"verified_at", "now"}}, hg::PrincipalId::mint());
      !added)
    return std::unexpected(substrate(std::move(added.error())));

  if (auto committed = write->commit(batch); !committed) return std::unexpected(std::move(committed.error()));

  // Stored now or before, every edge is bound.
  return CommitClaimResult{.claim_id = claim_text, .edges_added = static_cast<std::uint32_t>(batch.edges().size())};
}

}  // namespace velmora::daemon::engine
