#pragma once
// Claim commit: the claims model's records of committing a stored claim
// (claims::draft_commit: its evidence, its one verification anchor and the
// link between them), stored in one transaction. Every record has a derived
// id, so a repeat stores nothing new and answers the same.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "hypergraph_core/ids.hpp"
#include "velmora_common/json_out.hpp"
#include "velmora_claims/evidence_ref.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"

namespace velmora::daemon::engine {

struct CommitClaimResult {
  std::string claim_id;          // canonical text
  std::uint32_t edges_added = 0;  // references + 1, counting edges already stored
};

// {"claim_id":…,"edges_added":…} in that order.
void write_json(common::JsonOut& out, const CommitClaimResult& r);

// Under the store map's write lock held to the end: the claim must be stored
// (any kind), else UnknownDocument with its id; each reference resolves
// (Claims on failure, nothing stored) and binds an evidenced_by edge
// {"role":"supports","manual":true}; with the anchor node
// velmora.claim.verification_anchor {"claim_id"} and the
// velmora.claim.verification edge {"verified_at":"now"} they are appended in
// one store transaction, and the anchor is then synced (which indexes
// nothing for its kind). Each record gets a freshly minted creator.
// Substrate for store failures, with nothing of the call stored. `stop` is looked at once, when the write
// lock is held and nothing is appended (write_cancelled); after that the
// call runs to its end.
[[nodiscard]] std::expected<CommitClaimResult, EngineError> commit_claim(
    OperationHost& host, hypergraph_core::WorkspaceId workspace, hypergraph_core::NodeId claim,
    const std::vector<claims::EvidenceRef>& evidence, std::stop_token stop = {});

}  // namespace velmora::daemon::engine
