/*
 * Builds nodes and edges in a fixed order: attrs are checked against the registry, the hashed
 * object is put together and hashed, and only then are the inputs moved into the record. The hash
 * covers content alone, so two records that differ only in identifier, workspace, creation time or
 * creator share a content hash.
 */
#include "hypergraph_core/construct.hpp"

#include <chrono>

#include "hypergraph_core/canonical_json.hpp"

namespace velmora::hypergraph_core {

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

nlohmann::json node_hashed_object(const SchemaKind& kind, SchemaVersion version, const nlohmann::json& attrs,
                                  const I18nMap& i18n) {
  nlohmann::json h = nlohmann::json::object();
  h["kind"] = kind.str();
  h["schema_version"] = version.to_json();
  h["attrs"] = attrs;
  // Leaving out an empty map means that a node without translations hashes as if the field did not
  // exist; writing an empty object would change its hash.
  if (!i18n.empty()) {
    nlohmann::json m = nlohmann::json::object();
    for (const auto& [locale, value] : i18n) m[locale] = value;
    h["i18n"] = std::move(m);
  }
  return h;
}

nlohmann::json edge_hashed_object(const SchemaKind& kind, SchemaVersion version, NodeId source,
                                  const std::vector<NodeId>& targets, const nlohmann::json& attrs) {
  nlohmann::json h = nlohmann::json::object();
  h["kind"] = kind.str();
  h["schema_version"] = version.to_json();
  h["source"] = source.to_string();
  nlohmann::json t = nlohmann::json::array();
  // Arrays keep their order in the canonical form, so the same targets in another order give
  // another hash.
  for (const auto& id : targets) t.push_back(id.to_string());
  h["targets"] = std::move(t);
  h["attrs"] = attrs;
  return h;
}

std::expected<Node, HypergraphError> node_new(NewNode in, const KindRegistry& registry) {
  if (auto ok = validate_attrs(registry.node_schemas, in.kind, in.attrs, registry.open_world); !ok)
    return std::unexpected(std::move(ok.error()));
  // The hash must be computed before the return below, which moves kind, attrs and i18n out of the
  // input.
  auto hash = content_hash(canonical_json(node_hashed_object(in.kind, in.schema_version, in.attrs, in.i18n)));
  return Node{
      .id = in.id ? *in.id : NodeId::mint(),
      .workspace_id = in.workspace_id,
      .kind = std::move(in.kind),
      .schema_version = in.schema_version,
      .attrs = std::move(in.attrs),
      .i18n = std::move(in.i18n),
      .content_hash = std::move(hash),
      .created_at = in.created_at ? *in.created_at : unix_seconds_now(),
      .created_by = in.created_by,
  };
}

std::expected<Edge, HypergraphError> edge_new(NewEdge in, const KindRegistry& registry) {
  if (auto ok = validate_attrs(registry.edge_schemas, in.kind, in.attrs, registry.open_world); !ok)
    return std::unexpected(std::move(ok.error()));
  // As in node_new, this has to read kind, targets and attrs before they are moved.
  auto hash = content_hash(
      canonical_json(edge_hashed_object(in.kind, in.schema_version, in.source, in.targets, in.attrs)));
  return Edge{
      .id = in.id ? *in.id : EdgeId::mint(),
      .workspace_id = in.workspace_id,
      .kind = std::move(in.kind),
      .schema_version = in.schema_version,
      .source = in.source,
      .targets = std::move(in.targets),
      .attrs = std::move(in.attrs),
      .content_hash = std::move(hash),
      .created_at = in.created_at ? *in.created_at : unix_seconds_now(),
      .created_by = in.created_by,
  };
}

}  // namespace velmora::hypergraph_core
