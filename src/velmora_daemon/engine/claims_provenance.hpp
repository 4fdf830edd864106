#pragma once
// Provenance lookup: the evidence subgraph of one node, three levels of
// derived claims deep, as a JSON value whose members sort by name.
#include <cstdint>
#include <expected>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"

namespace velmora::daemon::engine {

inline constexpr std::uint8_t kProvenanceDepth = 3;

// Holds the store map's read lock across the walk and the conversion; checks
// no kind registry. Errors: UnknownWorkspace when the map has no store;
// Claims wrapping Substrate (read failure), UnresolvedEvidence "claim <id>"
// (no such node) or the walk's error. Any node can be walked.
[[nodiscard]] std::expected<nlohmann::json, EngineError> get_provenance(const OperationHost& host,
                                                                        hypergraph_core::WorkspaceId workspace,
                                                                        hypergraph_core::NodeId claim);

}  // namespace velmora::daemon::engine
