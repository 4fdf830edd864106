#include "velmora_daemon/engine/claims_provenance.hpp"

#include "hypergraph_core/store_reader.hpp"
#include "velmora_claims/provenance.hpp"

namespace velmora::daemon::engine {

using claims::ClaimsError;

namespace {

// The claim and its walk through one reader, whose statements are prepared
// once rather than at every node and edge read. The reader goes on return,
// so the store is not held while the chain becomes JSON.
std::expected<claims::ProvenanceChain, EngineError> walk_claim(const hypergraph_core::HypergraphStore& store,
                                                               hypergraph_core::NodeId claim) {
  hypergraph_core::StoreReader reader(store);
  auto node = reader.get_node(claim);
  if (!node) return std::unexpected(EngineError::claims(ClaimsError::substrate(std::move(node.error()))));
  if (!*node)
    return std::unexpected(EngineError::claims(ClaimsError::unresolved_evidence("claim " + claim.to_string())));
  auto chain = claims::walk_provenance(reader, **node, kProvenanceDepth);
  if (!chain) return std::unexpected(EngineError::claims(std::move(chain.error())));
  return std::move(*chain);
}

}  // namespace

std::expected<nlohmann::json, EngineError> get_provenance(const OperationHost& host,
                                                          hypergraph_core::WorkspaceId workspace,
                                                          hypergraph_core::NodeId claim) {
  auto section = host.read_stores();
  auto store = section_store(section, workspace);
  if (!store) return std::unexpected(std::move(store.error()));
  auto chain = walk_claim(**store, claim);
  if (!chain) return std::unexpected(std::move(chain.error()));
  return claims::to_json(std::move(*chain));
}

}  // namespace velmora::daemon::engine
