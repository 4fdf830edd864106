#pragma once
// The store's rows as read and as converted: the column lists, the row
// images read under the store's mutex, and their conversion into records,
// shared by every read of the store (the list queries, the node keys, the
// store reader).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/records.hpp"
#include "velmora_sqlite/connection.hpp"
#include "velmora_sqlite/statement.hpp"

namespace velmora::hypergraph_core::internal {

inline constexpr std::string_view kNodeColumns =
    "id, workspace_id, kind, schema_version, attrs, i18n, content_hash, created_at, created_by";
inline constexpr std::string_view kEdgeColumns =
    "id, workspace_id, kind, schema_version, source, attrs, content_hash, created_at, created_by";

// A ULID column, parsed as the row is read so the row image need not hold
// its text; a decode error is kept and reported at its turn in conversion.
struct IdCell {
  u128 value = 0;
  std::optional<UlidDecodeError> error;
};

[[nodiscard]] IdCell id_cell(std::string_view text);

template <class Id>
[[nodiscard]] std::expected<Id, HypergraphError> take_id(const IdCell& c) {
  if (c.error) return std::unexpected(HypergraphError::invalid_ulid(*c.error));
  return Id::from_u128(c.value);
}

// The schema_version column; the text is kept only when it is invalid.
struct VersionCell {
  std::optional<SchemaVersion> value;
  std::string invalid_text;
};

[[nodiscard]] VersionCell version_cell(std::string_view text);
[[nodiscard]] std::expected<SchemaVersion, HypergraphError> take_version(const VersionCell& c);

// One stored row before conversion. Every column has been read and checked
// for its storage class and UTF-8; JSON, kind and the cells' errors are left
// for conversion, which runs after the store's mutex is released.
struct NodeRow {
  std::string id_text;  // as stored, to name a row that does not convert
  IdCell id, workspace_id;
  std::string kind;
  VersionCell schema_version;
  std::string attrs, i18n, content_hash;
  std::int64_t created_at = 0;
  IdCell created_by;
};

struct EdgeRow {
  std::string id_text;
  IdCell id, workspace_id;
  std::string kind;
  VersionCell schema_version;
  IdCell source;
  std::string source_text;
  std::string attrs, content_hash;
  std::int64_t created_at = 0;
  IdCell created_by;
  std::vector<NodeId> targets;
};

[[nodiscard]] std::string select_sql(std::string_view columns, std::string_view table_and_where);

// Positions 0..8 of kNodeColumns into `r`; text positions must be TEXT and
// UTF-8, position 7 INTEGER. The failure's text otherwise.
[[nodiscard]] std::expected<void, std::string> read_node_row(const velmora::sqlite::Statement& s, NodeRow& r);
// Positions 0..8 of kEdgeColumns; also returns the id text as stored, for
// loading the targets.
[[nodiscard]] std::expected<std::string, std::string> read_edge_row(const velmora::sqlite::Statement& s, EdgeRow& r);

// The i18n column as the ordered map of a Node: a JSON object, else Json.
[[nodiscard]] std::expected<I18nMap, HypergraphError> parse_i18n(std::string_view text);
[[nodiscard]] std::expected<Node, HypergraphError> node_from_row(NodeRow& r);
[[nodiscard]] std::expected<Edge, HypergraphError> edge_from_row(EdgeRow& r);

// The targets of the edge whose id is `edge_id` (bound exactly as read from
// its edges row) in target_index order, through `stmt`, which holds
// kTargetsSql prepared on the caller's locked connection; reset after use.
inline constexpr std::string_view kTargetsSql =
    "SELECT target_id FROM edge_targets WHERE edge_id = ?1 ORDER BY target_index";
[[nodiscard]] std::expected<std::vector<NodeId>, HypergraphError> read_edge_targets(velmora::sqlite::Statement& stmt,
                                                                                    const std::string& edge_id);
// The same with a statement prepared for this one edge.
[[nodiscard]] std::expected<std::vector<NodeId>, HypergraphError> load_edge_targets(velmora::sqlite::Connection& db,
                                                                                    const std::string& edge_id);

// A row whose columns do not read, named by its id column when that reads.
[[nodiscard]] HypergraphError row_error(const velmora::sqlite::Statement& stmt, std::string text);

}  // namespace velmora::hypergraph_core::internal
