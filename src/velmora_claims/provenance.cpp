/*
 * Builds a tree from stored nodes and edges: the starting node is copied into a plain record, its
 * evidence targets become spans, and its derived-from targets are walked by the same function with
 * a smaller budget. Both passes go over one list of edges and fetch targets through read_target,
 * which separates a target to skip from an error that ends the walk. An error at any depth travels
 * up through the recursive calls, and the partial tree is dropped. The JSON functions turn a
 * finished tree into nested values and touch no store.
 */
#include "velmora_claims/provenance.hpp"

#include "velmora_claims/kinds.hpp"
#include "velmora_common/log.hpp"

namespace velmora::claims {

using hypergraph_core::HypergraphError;
using hypergraph_core::HypergraphStore;
using hypergraph_core::Node;
using hypergraph_core::NodeId;
using hypergraph_core::StoreReader;
using nlohmann::json;

namespace {

constexpr const char* kLogTarget = "velmora_claims::provenance";

// Null both when attrs is not an object and when the name is missing, so the typed readers below
// need one test. The pointer refers into attrs and must not outlive it.
const json* attr(const json& attrs, const char* name) {
  if (!attrs.is_object()) return nullptr;
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : &*it;
}

// A value of another type counts as absent: a numeric 12 gives the fallback, not the string "12".
std::string string_attr(const json& attrs, const char* name, std::string fallback) {
  const json* v = attr(attrs, name);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// Only a JSON true gives true; 1, "true" and null read as false.
bool bool_attr(const json& attrs, const char* name) {
  const json* v = attr(attrs, name);
  return v && v->is_boolean() && v->get<bool>();
}

// The target node; absent when it is not stored, or when its row is there
// but its columns do not read (logged, so one bad row does not hide the rest
// of the chain). A failure of the database itself (busy, I/O) ends the walk:
// it says nothing about the target, and skipping it would answer a partial
// chain as a whole one. A row that reads but does not convert ends it too.
std::expected<std::optional<Node>, ClaimsError> read_target(StoreReader& store, NodeId id,
                                                            const hypergraph_core::Edge& edge) {
  auto node = store.get_node(id);
  if (node) return std::move(*node);
  if (node.error().kind() == HypergraphError::Kind::Storage && !node.error().is_database_failure()) {
    VLOG_WARN(kLogTarget, "skipping provenance target that cannot be read", log::disp("target", id.to_string()),
              log::disp("edge", edge.id.to_string()), log::disp("error", node.error().message()));
    return std::optional<Node>{};
  }
  return std::unexpected(ClaimsError::substrate(std::move(node.error())));
}

}  // namespace

// The explicit copy selects the moving overload; passing chain itself would call this function
// again without end.
json to_json(const ProvenanceChain& chain) { return to_json(ProvenanceChain(chain)); }

json to_json(ProvenanceChain&& chain) {
  json claim = {{"node_id", std::move(chain.claim.node_id)},
                {"kind", std::move(chain.claim.kind)},
                {"text", std::move(chain.claim.text)},
                {"provenance", std::move(chain.claim.provenance)},
                {"verified", chain.claim.verified}};
  json evidence = json::array();
  // get_ref reaches the array inside the json value, so room for the known number of entries is
  // reserved once.
  evidence.get_ref<json::array_t&>().reserve(chain.evidence.size());
  for (auto& e : chain.evidence)
    evidence.push_back({{"edge_id", std::move(e.edge_id)},
                        {"span",
                         {{"node_id", std::move(e.span.node_id)},
                          {"kind", std::move(e.span.kind)},
                          {"text", std::move(e.span.text)}}},
                        {"role", std::move(e.role)},
                        {"manual", e.manual}});
  json derived = json::array();
  derived.get_ref<json::array_t&>().reserve(chain.derived_from.size());
  // The moving overload again, so strings deep in the tree are not copied at each level.
  for (auto& d : chain.derived_from) derived.push_back(to_json(std::move(d)));
  return {{"claim", std::move(claim)}, {"evidence", std::move(evidence)}, {"derived_from", std::move(derived)}};
}

std::expected<ProvenanceChain, ClaimsError> walk_provenance(const HypergraphStore& store, const Node& claim,
                                                            std::uint8_t budget) {
  StoreReader reader(store);
  return walk_provenance(reader, claim, budget);
}

std::expected<ProvenanceChain, ClaimsError> walk_provenance(StoreReader& store, const Node& claim,
                                                            std::uint8_t budget) {
  ProvenanceChain chain;
  chain.claim = {.node_id = claim.id.to_string(),
                 .kind = claim.kind.str(),
                 .text = string_attr(claim.attrs, "text", ""),
                 .provenance = string_attr(claim.attrs, "provenance", "manual"),
                 .verified = bool_attr(claim.attrs, "verified")};

  auto edges = store.edges_from(claim.id);
  if (!edges) return std::unexpected(ClaimsError::substrate(std::move(edges.error())));

  // Runs before the budget is tested, so a claim reached with budget 0 still lists its evidence.
  // An edge with several targets gives one entry per readable target, all with the same edge id,
  // role and manual flag.
  for (const auto& edge : *edges) {
    if (edge.kind.str() != kKindClaimEvidencedBy) continue;
    for (const auto& target : edge.targets) {
      auto node = read_target(store, target, edge);
      if (!node) return std::unexpected(std::move(node.error()));
      if (!*node) continue;
      const Node& n = **node;
      chain.evidence.push_back({.edge_id = edge.id.to_string(),
                                .span = {.node_id = n.id.to_string(), .kind = n.kind.str(),
                                         .text = string_attr(n.attrs, "text", "")},
                                .role = string_attr(edge.attrs, "role", "supports"),
                                .manual = bool_attr(edge.attrs, "manual")});
    }
  }

  // Must precede the subtraction below, where 0 - 1 cast to std::uint8_t would become 255.
  if (budget == 0) return chain;
  for (const auto& edge : *edges) {
    if (edge.kind.str() != kKindClaimDerivedFrom) continue;
    for (const auto& target : edge.targets) {
      auto node = read_target(store, target, edge);
      if (!node) return std::unexpected(std::move(node.error()));
      if (!*node) continue;
      // No visited set is kept, so the budget is what ends a cycle. If A derives from B and B from
      // A, budget 2 gives A, B, A, and the last A has an empty derived_from. A claim reached by
      // two edges is walked and listed twice.
      auto sub = walk_provenance(store, **node, static_cast<std::uint8_t>(budget - 1));
      if (!sub) return std::unexpected(std::move(sub.error()));
      chain.derived_from.push_back(std::move(*sub));
    }
  }
  return chain;
}

}  // namespace velmora::claims
