#pragma once
// No-findings attestations: an agent's record that it scanned a scope and
// found nothing, with one velmora.no_findings_scope edge per inspected node.
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"

namespace velmora::daemon::engine {

struct RegisterNoFindingsRequest {
  std::string agent;
  std::string scope_summary;
  std::vector<std::string> scope_node_ids;  // as supplied
};

struct RegisterNoFindingsResult {
  std::string attestation_id;
  std::uint32_t edges_minted = 0;  // scope edges this call newly stored
};

// {"attestation_id":…,"edges_minted":…} in that order.
[[nodiscard]] std::string to_json_text(const RegisterNoFindingsResult& r);

// The id is derive_node_id("no_findings_attestation::<ws>::<agent>", the
// compact JSON array of the canonical scope ids sorted by bytes, repeats
// kept); the summary is not part of it. Every scope id is parsed before the
// write lock ("bad scope_node_id `X`: invalid ULID: ..." as BadRequest);
// scope ids need not name stored nodes. The node and its scope edges go in
// one store transaction. A repeat stores nothing and keeps the first call's
// attrs. `stop` is looked at once, under the write lock
// before the node (write_cancelled).
[[nodiscard]] std::expected<RegisterNoFindingsResult, EngineError> register_no_findings(
    OperationHost& host, hypergraph_core::WorkspaceId workspace, const RegisterNoFindingsRequest& req,
    std::stop_token stop = {});

}  // namespace velmora::daemon::engine
