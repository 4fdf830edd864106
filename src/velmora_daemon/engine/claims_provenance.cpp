#include "velmora_daemon/engine/claims_provenance.hpp"

#include "velmora_claims/provenance.hpp"

namespace velmora::daemon::engine {

using claims::ClaimsError;

std::expected<nlohmann::json, EngineError> get_provenance(const OperationHost& host,
                                                          hypergraph_core::WorkspaceId workspace,
                                                          hypergraph_core::NodeId claim) {
  auto section = host.read_stores();
  auto store = section_store(section, workspace);
  if (!store) return std::unexpected(std::move(store.error()));

  // One reader for the claim and the whole walk: its statements are
  // prepared once, not at every node and edge read.
  hypergraph_core::StoreReader reader(**store);
  auto node = reader.get_node(claim);
  if (!node) return std::unexpected(EngineError::claims(ClaimsError::substrate(std::move(node.error()))));
  if (!*node)
    return std::unexpected(EngineError::claims(ClaimsError::unresolved_evidence("claim " + claim.to_string())));

  auto chain = claims::walk_provenance(reader, **node, kProvenanceDepth);
  if (!chain) return std::unexpected(EngineError::claims(std::move(chain.error())));
  return claims::to_json(*chain);
}

}  // namespace velmora::daemon::engine
