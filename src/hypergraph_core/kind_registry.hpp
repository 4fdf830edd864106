#pragma once
// Per-workspace registry of JSON Schemas for node and edge kinds, and the
// attribute validation that node_new / edge_new run before hashing.
//
// Schemas are checked with valijson: a schema whose "$schema" names draft-04
// is read as draft 4, every other schema as draft 7. Keywords that exist only
// in 2019-09 / 2020-12 are not checked (see validate_attrs).
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/records.hpp"

namespace velmora::hypergraph_core {

// One map from kind text to schema document behind its own reader-writer
// lock. Thread-safe.
class KindSchemas {
 public:
  // Registers (or replaces) the schema of `kind`; takes the write lock. The
  // schema is not compiled here: a bad schema fails each validation instead.
  void set(const SchemaKind& kind, nlohmann::json schema);
  // A copy of the schema of `kind`, absent when none; takes the read lock and
  // answers an empty map without hashing the kind.
  [[nodiscard]] std::optional<nlohmann::json> find(const SchemaKind& kind) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, nlohmann::json> schemas_;
};

struct KindRegistry {
  KindSchemas node_schemas;
  KindSchemas edge_schemas;
  // true: a kind without a schema is accepted; false: UnknownSchemaKind. Set
  // it before the registry is shared.
  bool open_world = true;
};

// Empty maps, open world: accepts every kind and validates nothing.
[[nodiscard]] std::shared_ptr<KindRegistry> kind_registry_new();

// Ok when `attrs` are acceptable for `kind` under `schemas`:
// - no schema for the kind: ok in an open world, else UnknownSchemaKind;
// - schema does not compile (also a "pattern" std::regex cannot compile, or a
//   remote "$ref", which is never fetched): SchemaCompile with its text;
// - attrs break the schema: SchemaValidation with every error text, in the
//   validator's order, each "<path>: <description>".
// The schema is compiled anew at every call (nothing cached). Thread-safe.
// Not checked (valijson knows drafts 3, 4 and 7 only): prefixItems,
// unevaluatedProperties, unevaluatedItems, dependentRequired,
// dependentSchemas, minContains, maxContains, $dynamicRef, $dynamicAnchor,
// $recursiveRef, $vocabulary, and propertyNames (ignored by this valijson);
// a "$ref" to an "$anchor" fails to compile; "$id" does not set a base URI;
// "items" applies to every element (also after prefixItems), and an array
// "items" is the draft-7 tuple form; "format" checks only date, time and
// date-time.
[[nodiscard]] std::expected<void, HypergraphError> validate_attrs(const KindSchemas& schemas, const SchemaKind& kind,
                                                                  const nlohmann::json& attrs, bool open_world);

}  // namespace velmora::hypergraph_core
