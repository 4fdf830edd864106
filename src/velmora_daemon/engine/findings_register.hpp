#pragma once
// Finding registration: the claims model's velmora.finding node, whose id
// comes from the agent and the evidence coordinates, with edges to its
// spans, its claim and the rule it acknowledges (claims::draft_finding),
// and the L1, L3 and L4 layer results.
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>

#include "hypergraph_core/ids.hpp"
#include "velmora_common/json_out.hpp"
#include "velmora_claims/findings.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"

namespace velmora::daemon::engine {

struct RegisterFindingResponse {
  std::string finding_id;
  std::uint32_t edges_minted = 0;  // edges this call newly stored
  claims::L4Result l4;
};

// The response in field order: finding_id, edges_minted, l1_validation,
// l3_status, l3_rule_firings, l4_status, l4_divergent_phrases.
void write_json(common::JsonOut& out, const RegisterFindingResponse& r);

// Checks in order (nothing written before the write phase): workspace,
// at least one coordinate, claim and span ids parse, kind registry; then,
// under the read lock, the claim and spans must be stored (their text builds
// the surface text); then L3 (an INFO event) and L4 with no lock held; then
// under the write lock the node and its edges, in one store transaction
// (whole or, on a store failure, not at all). A repeat lands on the stored
// finding and adds only missing edges. `stop` is looked at once, under the
// write lock before the node (write_cancelled).
[[nodiscard]] std::expected<RegisterFindingResponse, EngineError> register_finding(
    OperationHost& host, hypergraph_core::WorkspaceId workspace, const claims::RegisterFindingRequest& req,
    std::stop_token stop = {});

}  // namespace velmora::daemon::engine
