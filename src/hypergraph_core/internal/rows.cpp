/*
 * Turns SQLite rows into Node and Edge records in two stages. read_node_row and read_edge_row copy
 * the current row into a row image and stop at the first column that does not read; a ULID or
 * schema version that does not parse is only noted in its cell. node_from_row and edge_from_row
 * then parse the JSON, take the cells and return the first failure, with no need of a statement or
 * connection. An edge's targets come from a second query keyed by the id text, and the caller puts
 * them into the row before edge_from_row moves them out.
 */
#include "hypergraph_core/internal/rows.hpp"

#include "hypergraph_core/internal/sqlite_rows.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_common/json_read.hpp"
#include "velmora_common/ulid.hpp"

namespace velmora::hypergraph_core::internal {

using velmora::sqlite::Statement;

// The 0 beside an error is a filler: take_id looks at the error first, so it does not become an
// id.
IdCell id_cell(std::string_view text) {
  auto u = velmora::common::ulid_parse(text);
  return u ? IdCell{u->value, std::nullopt} : IdCell{0, u.error()};
}

VersionCell version_cell(std::string_view text) {
  auto v = parse_schema_version(text);
  return v ? VersionCell{*v, {}} : VersionCell{std::nullopt, std::string(text)};
}

// An invalid version becomes a storage error that quotes the stored text, whereas a bad id cell
// becomes invalid_ulid in take_id.
std::expected<SchemaVersion, HypergraphError> take_version(const VersionCell& c) {
  if (!c.value) return std::unexpected(HypergraphError::storage("invalid schema_version: " + c.invalid_text));
  return *c.value;
}

// The parts are joined as they are, with no quoting, so values go in as parameters: "id" and "t
// WHERE id = ?1" give "SELECT id FROM t WHERE id = ?1".
std::string select_sql(std::string_view columns, std::string_view table_and_where) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM ";
  sql += table_and_where;
  return sql;
}

// Expands to several statements, since `var` must stay visible to the lines after it; it therefore
// cannot be the unbraced body of an `if`.
#define HG_READ(var, expr) \
  auto var = (expr);       \
  if (!var) return std::unexpected(std::move(var.error()))

// Positions 0..8 of NODE_COLUMNS; text positions must be TEXT and UTF-8,
// position 7 INTEGER.
std::expected<void, std::string> read_node_row(const Statement& s, NodeRow& r) {
  // Every column is read before `r` is touched, so a failed read leaves `r` as it was. The views
  // last only until the next step; the assignments below copy what is kept.
  HG_READ(id, text_at(s, 0, "id"));
  HG_READ(ws, text_at(s, 1, "workspace_id"));
  HG_READ(kind, text_at(s, 2, "kind"));
  HG_READ(version, text_at(s, 3, "schema_version"));
  HG_READ(attrs, text_at(s, 4, "attrs"));
  HG_READ(i18n, text_at(s, 5, "i18n"));
  HG_READ(hash, text_at(s, 6, "content_hash"));
  HG_READ(created_at, int64_at(s, 7, "created_at"));
  HG_READ(by, text_at(s, 8, "created_by"));
  r.id_text = *id;
  r.id = id_cell(*id);
  r.workspace_id = id_cell(*ws);
  r.kind = *kind;
  r.schema_version = version_cell(*version);
  r.attrs = *attrs;
  r.i18n = *i18n;
  r.content_hash = *hash;
  r.created_at = *created_at;
  r.created_by = id_cell(*by);
  return {};
}

// Positions 0..8 of EDGE_COLUMNS; also returns the id text as stored, for
// loading the targets.
std::expected<std::string, std::string> read_edge_row(const Statement& s, EdgeRow& r) {
  // Not the node layout: source sits at 4 and pushes attrs to 5, and there is no i18n. A change to
  // kEdgeColumns must be matched here.
  HG_READ(id, text_at(s, 0, "id"));
  HG_READ(ws, text_at(s, 1, "workspace_id"));
  HG_READ(kind, text_at(s, 2, "kind"));
  HG_READ(version, text_at(s, 3, "schema_version"));
  HG_READ(source, text_at(s, 4, "source"));
  HG_READ(attrs, text_at(s, 5, "attrs"));
  HG_READ(hash, text_at(s, 6, "content_hash"));
  HG_READ(created_at, int64_at(s, 7, "created_at"));
  HG_READ(by, text_at(s, 8, "created_by"));
  r.id_text = *id;
  r.id = id_cell(*id);
  r.workspace_id = id_cell(*ws);
  r.kind = *kind;
  r.schema_version = version_cell(*version);
  r.source = id_cell(*source);
  r.source_text = *source;
  r.attrs = *attrs;
  r.content_hash = *hash;
  r.created_at = *created_at;
  r.created_by = id_cell(*by);
  // A copy and not the view, so the id can still be bound after the edge statement has stepped on.
  return std::string(*id);
}

#undef HG_READ

std::expected<nlohmann::json, HypergraphError> parse_json(std::string_view text) {
  auto v = velmora::common::read_json(text);
  if (!v) return std::unexpected(HypergraphError::json(std::move(v.error())));
  return std::move(*v);
}

// Spelled out as a macro so each check in the conversions below reads as one
// line in the order the checks must run.
#define HG_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

std::expected<I18nMap, HypergraphError> parse_i18n(std::string_view text) {
  I18nMap out;
  // Matches exactly these two bytes; "{ }" takes the longer way through the parser and also ends
  // as an empty map.
  if (text == "{}") return out;  // what nearly every row holds
  HG_TRY(v, parse_json(text));
  // Valid JSON of another type is refused too: "[]" fails with "i18n is not a JSON object but
  // array".
  if (!v->is_object())
    return std::unexpected(HypergraphError::json(std::string("i18n is not a JSON object but ") + v->type_name()));
  // The parsed object is dropped on return, so its values can be moved out.
  for (auto& [locale, value] : v->get_ref<nlohmann::json::object_t&>()) out.emplace(locale, std::move(value));
  return out;
}

// The order of the checks decides which error a row with several bad columns reports: broken attrs
// JSON hides a bad id. The row is used up, because kind and content_hash are moved out, and kind
// is gone even when a later check fails; id_text stays intact to name the row.
std::expected<Node, HypergraphError> node_from_row(NodeRow& r) {
  HG_TRY(attrs, parse_json(r.attrs));
  HG_TRY(i18n, parse_i18n(r.i18n));
  HG_TRY(id, take_id<NodeId>(r.id));
  HG_TRY(ws, take_id<WorkspaceId>(r.workspace_id));
  HG_TRY(kind, SchemaKind::make(std::move(r.kind)));
  HG_TRY(version, take_version(r.schema_version));
  HG_TRY(by, take_id<PrincipalId>(r.created_by));
  return Node{.id = *id,
              .workspace_id = *ws,
              .kind = std::move(*kind),
              .schema_version = *version,
              .attrs = std::move(*attrs),
              .i18n = std::move(*i18n),
              .content_hash = std::move(r.content_hash),
              .created_at = r.created_at,
              .created_by = *by};
}

// Uses up the row as node_from_row does, with source checked between schema_version and
// created_by. Targets are moved without a check, so a list that was not loaded gives an edge with
// no targets and no error.
std::expected<Edge, HypergraphError> edge_from_row(EdgeRow& r) {
  HG_TRY(attrs, parse_json(r.attrs));
  HG_TRY(id, take_id<EdgeId>(r.id));
  HG_TRY(ws, take_id<WorkspaceId>(r.workspace_id));
  HG_TRY(kind, SchemaKind::make(std::move(r.kind)));
  HG_TRY(version, take_version(r.schema_version));
  HG_TRY(source, take_id<NodeId>(r.source));
  HG_TRY(by, take_id<PrincipalId>(r.created_by));
  return Edge{.id = *id,
              .workspace_id = *ws,
              .kind = std::move(*kind),
              .schema_version = *version,
              .source = *source,
              .targets = std::move(r.targets),
              .attrs = std::move(*attrs),
              .content_hash = std::move(r.content_hash),
              .created_at = r.created_at,
              .created_by = *by};
}

#undef HG_TRY

std::expected<std::vector<NodeId>, HypergraphError> read_edge_targets(Statement& stmt, const std::string& edge_id) {
  // Resets on every way out, errors included. SQLite refuses to bind to a statement that is still
  // in the middle of a run, so without this the next edge could fail.
  struct Reset {
    Statement& s;
    ~Reset() { s.reset(); }
  } reset{stmt};
  if (auto b = stmt.bind_static_text(1, edge_id); !b) return std::unexpected(storage(b.error()));
  std::vector<NodeId> targets;
  // An edge id with no target rows gives an empty vector, not an error.
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(storage(more.error()));
    if (!*more) break;
    auto text = text_at(stmt, 0, "target_id");
    if (!text) return std::unexpected(HypergraphError::storage(std::move(text.error())));
    auto id = NodeId::parse(*text);
    // There is no cell to hold the error here: one bad target fails the whole list at once.
    if (!id) return std::unexpected(HypergraphError::invalid_ulid(id.error()));
    targets.push_back(*id);
  }
  return targets;
}

std::expected<std::vector<NodeId>, HypergraphError> load_edge_targets(velmora::sqlite::Connection& db,
                                                                      const std::string& edge_id) {
  // Prepares on each call; to read many edges, prepare kTargetsSql once and use read_edge_targets.
  auto stmt = Statement::prepare(db, kTargetsSql);
  if (!stmt) return std::unexpected(storage(stmt.error()));
  return read_edge_targets(*stmt, edge_id);
}

// A row whose columns do not read, named by its id column when that reads.
HypergraphError row_error(const Statement& stmt, std::string text) {
  // Call this while `stmt` still stands on the failed row, since the id is read from it again.
  auto error = HypergraphError::storage(std::move(text));
  if (auto id = text_at(stmt, 0, "id")) return std::move(error).with_row_id(std::string(*id));
  return error;
}

}  // namespace velmora::hypergraph_core::internal
