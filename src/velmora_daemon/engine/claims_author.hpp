#pragma once
// Claim authoring: the claims model's records of one claim (velmora_claims
// claim.hpp), stored together under the store map's write lock, then
// indexed into the unified index.
#include <expected>
#include <stop_token>

#include "hypergraph_core/ids.hpp"
#include "velmora_claims/claim.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"

namespace velmora::daemon::engine {

// Authors the claim and returns its id. The principal comes from the speaker
// label (principal_for_label, under the store map's read lock only) or is
// minted; then,
// under the store map's write lock held to the end: the text check, the
// node, every reference resolved and every edge built before any write, the
// node, its edges and any Lean declaration node appended in one store
// transaction, then the node synced into the unified index (embedding under
// the lock). A record already stored counts as done, so the same request with
// the same label gives the same id and stores nothing new.
//
// Errors: UnknownWorkspace; Claims (label table, malformed stored principal,
// blank text "text is empty", node or edge not building, a reference that
// does not resolve: nothing appended); BadRequest "kind: ..." for a kind
// that is not a dotted name (the label row stays); Substrate for an append
// failure (nothing of the claim stored); the sync's own error, which leaves
// the claim stored whole, to be indexed by the next start.
// `stop` is looked at once, when the write lock is held and nothing is
// appended (write_cancelled, only the label row stored); after that the call
// runs to its end.
[[nodiscard]] std::expected<hypergraph_core::NodeId, EngineError> author_claim(OperationHost& host,
                                                                               hypergraph_core::WorkspaceId workspace,
                                                                               const claims::ClaimCreateRequest& req,
                                                                               std::stop_token stop = {});

}  // namespace velmora::daemon::engine
