/*
 * Binds evidence to a claim that is already stored. The write section opens before the claim is
 * looked up and lasts through the commit, so the lookup, the drafts built from the store's
 * contents and the append all see the same state, with no other writer in between. Each step
 * returns its error at once, and the commit is the only step that appends.
 */
#include "velmora_daemon/engine/claims_commit.hpp"

#include "velmora_claims/claim.hpp"
#include "velmora_daemon/engine/write_batch.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

void write_json(common::JsonOut& out, const CommitClaimResult& r) {
  out.begin_object().key("claim_id").str(r.claim_id).key("edges_added").uint(r.edges_added).end_object();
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
  // The outer result is a failed read; the empty inner value, tested next, is an id with no node.
  if (!stored) return std::unexpected(EngineError::substrate(std::move(stored.error())));
  if (!*stored) return std::unexpected(EngineError::unknown_document(claim.to_string()));

  // Every reference resolves and every record builds before the one write,
  // so a reference that does not resolve stores nothing.
  auto drafts = claims::draft_commit(claim, evidence, workspace, write->store());
  if (!drafts) return std::unexpected(EngineError::claims(std::move(drafts.error())));
  // Stored now or before, every edge is bound.
  const auto edges = static_cast<std::uint32_t>(drafts->edges.size());
  // This moves drafts away, so the edge count is read beforehand; two references give 3.
  if (auto committed = write->commit(*registry, std::move(*drafts)); !committed)
    return std::unexpected(std::move(committed.error()));
  return CommitClaimResult{.claim_id = claim.to_string(), .edges_added = edges};
}

}  // namespace velmora::daemon::engine
