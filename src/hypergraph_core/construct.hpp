#pragma once
// Building finished records: attrs validated against the kind registry,
// content hash over the canonical hashed object, identifier and creation time
// filled in when the caller left them out.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "hypergraph_core/records.hpp"

namespace velmora::hypergraph_core {

struct NewNode {
  std::optional<NodeId> id;  // absent: minted
  WorkspaceId workspace_id;
  SchemaKind kind;
  SchemaVersion schema_version;
  nlohmann::json attrs;
  I18nMap i18n;
  std::optional<std::int64_t> created_at;  // absent: now, whole seconds
  PrincipalId created_by;
};

struct NewEdge {
  std::optional<EdgeId> id;
  WorkspaceId workspace_id;
  SchemaKind kind;
  SchemaVersion schema_version;
  NodeId source;
  std::vector<NodeId> targets;
  nlohmann::json attrs;
  std::optional<std::int64_t> created_at;
  PrincipalId created_by;
};

// The hashed object of a node: kind, schema_version, attrs, and i18n only
// when it has entries.
[[nodiscard]] nlohmann::json node_hashed_object(const SchemaKind& kind, SchemaVersion version,
                                                const nlohmann::json& attrs, const I18nMap& i18n);
// The hashed object of an edge: kind, schema_version, source, targets, attrs.
[[nodiscard]] nlohmann::json edge_hashed_object(const SchemaKind& kind, SchemaVersion version, NodeId source,
                                                const std::vector<NodeId>& targets, const nlohmann::json& attrs);

// The node, or the error of validate_attrs against the registry's node
// schemas (nothing is minted or read from the clock then). Thread-safe.
[[nodiscard]] std::expected<Node, HypergraphError> node_new(NewNode input, const KindRegistry& registry);
// As node_new, against the edge schemas; targets keep their order.
[[nodiscard]] std::expected<Edge, HypergraphError> edge_new(NewEdge input, const KindRegistry& registry);

// Whole seconds since the Unix epoch; 0 before it.
[[nodiscard]] std::int64_t unix_seconds_now();

}  // namespace velmora::hypergraph_core
