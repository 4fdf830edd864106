/*
 * Builds an edge draft around an id hashed from its endpoints and kind.
 */
#include "velmora_claims/drafts.hpp"

#include "velmora_claims/derive.hpp"

namespace velmora::claims {

EdgeDraft derived_edge(hypergraph_core::SchemaKind kind, hypergraph_core::NodeId source,
                       hypergraph_core::NodeId target, nlohmann::json attrs, hypergraph_core::PrincipalId creator) {
  // Computed before `kind` is moved into the draft, since a moved-from kind could hash other text.
  // `attrs` and `creator` take no part: edges differing in just those share an id.
  const hypergraph_core::EdgeId id = derive_edge_id(source, kind.str(), target);
  return EdgeDraft{.id = id,
                   .kind = std::move(kind),
                   .source = source,
                   .target = target,
                   .attrs = std::move(attrs),
                   .creator = creator};
}

}  // namespace velmora::claims
