#pragma once
// The records one write of the claims model stores, as drafts: each with its
// id (derived from its content where the model says so), kind, attributes
// and creator, not yet built against a workspace's kind registry. The
// engine's write batch builds, validates and stores them in one transaction.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/records.hpp"

namespace velmora::claims {

// Every record of the model has schema version 0.1.
inline constexpr hypergraph_core::SchemaVersion kRecordSchemaVersion{0, 1};

struct NodeDraft {
  hypergraph_core::NodeId id;
  hypergraph_core::SchemaKind kind;
  nlohmann::json attrs;
  hypergraph_core::PrincipalId creator;
  // Handed to the unified index once stored.
  bool indexed = false;
};

// An edge with one target.
struct EdgeDraft {
  hypergraph_core::EdgeId id;
  hypergraph_core::SchemaKind kind;
  hypergraph_core::NodeId source;
  hypergraph_core::NodeId target;
  nlohmann::json attrs;
  hypergraph_core::PrincipalId creator;
};

// The drafts of one write, in the order they are stored: `nodes`, then the
// evidence nodes that resolution built whole (a Lean declaration's), then
// `edges`.
struct RecordDrafts {
  std::vector<NodeDraft> nodes;
  std::vector<hypergraph_core::Node> resolved;
  std::vector<EdgeDraft> edges;
};

// An edge draft whose id derives from source, kind and target
// (derive_edge_id).
[[nodiscard]] EdgeDraft derived_edge(hypergraph_core::SchemaKind kind, hypergraph_core::NodeId source,
                                     hypergraph_core::NodeId target, nlohmann::json attrs,
                                     hypergraph_core::PrincipalId creator);

}  // namespace velmora::claims
