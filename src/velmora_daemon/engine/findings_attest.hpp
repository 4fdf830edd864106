#pragma once
// No-findings attestations: the claims model's record that an agent scanned
// a scope and found nothing, with one velmora.no_findings_scope edge per
// inspected node (claims::draft_no_findings), stored in one transaction.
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

struct RegisterNoFindingsResult {
  std::string attestation_id;
  std::uint32_t edges_minted = 0;  // scope edges this call newly stored
};

// {"attestation_id":…,"edges_minted":…} in that order.
void write_json(common::JsonOut& out, const RegisterNoFindingsResult& r);

// Every scope id is parsed before the write lock ("bad scope_node_id `X`:
// invalid ULID: ..." as BadRequest); the id and records are
// claims::draft_no_findings'. A repeat stores nothing and keeps the first
// call's attrs. `stop` is looked at once, under the write lock before the
// node (write_cancelled).
[[nodiscard]] std::expected<RegisterNoFindingsResult, EngineError> register_no_findings(
    OperationHost& host, hypergraph_core::WorkspaceId workspace, const claims::RegisterNoFindingsRequest& req,
    std::stop_token stop = {});

}  // namespace velmora::daemon::engine
