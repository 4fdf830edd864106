/*
 * Opens an evidence-graph database, applies its schema and appends nodes and edges to it. An
 * append first turns its records into column texts, then takes the mutex that guards the
 * connection, so the conversion does not hold up other threads. Inserts go through run_insert,
 * which returns the bare SQLite error for its callers to interpret. A single append reports a
 * constraint failure on the record's own row as an append-only violation, while a batch takes a
 * clash on the id as already stored and goes on. An edge and its target rows go in under one
 * transaction, so neither is committed without the other.
 */
#include "hypergraph_core/store.hpp"

#include <initializer_list>
#include <variant>

#include "hypergraph_core/canonical_json.hpp"
#include "hypergraph_core/internal/sqlite_rows.hpp"
#include "hypergraph_core/internal/store_impl.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_sqlite/statement.hpp"
#include "velmora_sqlite/transaction.hpp"

namespace velmora::hypergraph_core {

namespace sqlite = velmora::sqlite;
using internal::storage;

namespace {

// The triggers put the append-only rule in the file itself, so it also binds other programs that
// update or delete rows there. No foreign keys are declared: an edge may name nodes the file does
// not hold. Targets are keyed by edge and position, which lets one edge name the same node twice.
// The nodes table must keep its rowid beside the text id, because the node keys record nodes by
// rowid.
constexpr std::string_view kSchemaSql = R"sql(-- Evidence-graph store, schema v0.
-- Append-only: rows are inserted, never updated or deleted (see the triggers).
-- Every statement is IF NOT EXISTS so the script can run on any existing file.
CREATE TABLE IF NOT EXISTS nodes (
  id             TEXT PRIMARY KEY,
  workspace_id   TEXT NOT NULL,
  kind           TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  attrs          TEXT NOT NULL,
  i18n           TEXT NOT NULL DEFAULT '{}',
  content_hash   TEXT NOT NULL,
  created_at     INTEGER NOT NULL,
  created_by     TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_nodes_workspace ON nodes(workspace_id);
CREATE INDEX IF NOT EXISTS idx_nodes_kind ON nodes(workspace_id, kind);
CREATE INDEX IF NOT EXISTS idx_nodes_hash ON nodes(content_hash);
CREATE TABLE IF NOT EXISTS edges (
  id             TEXT PRIMARY KEY,
  workspace_id   TEXT NOT NULL,
  kind           TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  source         TEXT NOT NULL,
  attrs          TEXT NOT NULL,
  content_hash   TEXT NOT NULL,
  created_at     INTEGER NOT NULL,
  created_by     TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_edges_workspace ON edges(workspace_id);
CREATE INDEX IF NOT EXISTS idx_edges_source ON edges(source);
CREATE INDEX IF NOT EXISTS idx_edges_kind ON edges(workspace_id, kind);
CREATE TABLE IF NOT EXISTS edge_targets (
  edge_id      TEXT NOT NULL,
  target_id    TEXT NOT NULL,
  target_index INTEGER NOT NULL,
  PRIMARY KEY (edge_id, target_index)
);
CREATE INDEX IF NOT EXISTS idx_edge_targets_target ON edge_targets(target_id);
CREATE INDEX IF NOT EXISTS idx_edge_targets_edge ON edge_targets(edge_id);
CREATE TRIGGER IF NOT EXISTS nodes_no_update BEFORE UPDATE ON nodes
BEGIN SELECT RAISE(ABORT, 'append-only: nodes cannot be updated'); END;
CREATE TRIGGER IF NOT EXISTS nodes_no_delete BEFORE DELETE ON nodes
BEGIN SELECT RAISE(ABORT, 'append-only: nodes cannot be deleted'); END;
CREATE TRIGGER IF NOT EXISTS edges_no_update BEFORE UPDATE ON edges
BEGIN SELECT RAISE(ABORT, 'append-only: edges cannot be updated'); END;
CREATE TRIGGER IF NOT EXISTS edges_no_delete BEFORE DELETE ON edges
BEGIN SELECT RAISE(ABORT, 'append-only: edges cannot be deleted'); END;
CREATE TRIGGER IF NOT EXISTS edge_targets_no_update BEFORE UPDATE ON edge_targets
BEGIN SELECT RAISE(ABORT, 'append-only: edge_targets cannot be updated'); END;
CREATE TRIGGER IF NOT EXISTS edge_targets_no_delete BEFORE DELETE ON edge_targets
BEGIN SELECT RAISE(ABORT, 'append-only: edge_targets cannot be deleted'); END;
)sql";

// The placeholders follow the order in which insert_node_row lists its values. Change both
// together: most columns are TEXT, so SQLite would accept two swapped texts without an error.
constexpr std::string_view kInsertNode =
    "INSERT INTO nodes (id, workspace_id, kind, schema_version, attrs, i18n, content_hash, created_at, created_by) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertEdge =
    "INSERT INTO edges (id, workspace_id, kind, schema_version, source, attrs, content_hash, created_at, created_by) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertTarget =
    "INSERT INTO edge_targets (edge_id, target_id, target_index) VALUES (?1, ?2, ?3)";

// A constraint failure (duplicate id, NOT NULL, a trigger's RAISE(ABORT))
// means the record would change stored evidence; anything else is storage.
HypergraphError map_append_error(const sqlite::Error& e) {
  if (e.code() == sqlite::kConstraint) return HypergraphError::append_only_violation(e.message());
  return storage(e);
}

using Param = std::variant<std::string_view, std::int64_t>;

// Prepares `sql`, binds `params` as ?1, ?2, ... and steps it once. Bound
// texts are not copied: they must outlive the call.
std::expected<void, sqlite::Error> run_insert(sqlite::Connection& db, std::string_view sql,
                                              std::initializer_list<Param> params) {
  auto stmt = sqlite::Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SQLite numbers parameters from 1, so the index is raised before each bind.
  int index = 0;
  for (const auto& p : params) {
    ++index;
    auto bound = std::holds_alternative<std::int64_t>(p) ? stmt->bind_int64(index, std::get<std::int64_t>(p))
                                                         : stmt->bind_static_text(index, std::get<std::string_view>(p));
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  // An INSERT without a RETURNING clause yields no rows, so one step runs it to its end and the
  // flag for a further row is ignored.
  auto done = stmt->step();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// SQLite takes file names as NUL-terminated UTF-8, so a NUL inside the path would cut it short and
// could open another file.
bool is_valid_path_text(const std::string& s) {
  return s.find('\0') == std::string::npos && velmora::common::is_valid_utf8(s);
}

}  // namespace

std::string_view hypergraph_schema_sql() { return kSchemaSql; }

HypergraphStore::HypergraphStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because destroying the owned Impl needs its complete type,
// which store_impl.hpp brings in. A store that has been moved from holds no Impl, and its methods
// must not be called.
HypergraphStore::HypergraphStore(HypergraphStore&&) noexcept = default;
HypergraphStore& HypergraphStore::operator=(HypergraphStore&&) noexcept = default;
HypergraphStore::~HypergraphStore() = default;

// Takes over the connection without running the schema script. Unlike after open, the caller must
// see to it that the tables exist, for instance through apply_schema.
HypergraphStore HypergraphStore::from_connection(sqlite::Connection db) {
  return HypergraphStore(std::make_unique<Impl>(std::move(db)));
}

std::expected<HypergraphStore, HypergraphError> HypergraphStore::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (!is_valid_path_text(name)) return std::unexpected(HypergraphError::storage("path is not valid unicode: " + name));

  // The journal mode is left as the file has it: a store's commits are in
  // the file itself, never only in a -wal beside it (docs/operations.md).
  auto db = sqlite::Connection::open(path, {.uri = true, .journal = sqlite::Journal::as_found});
  if (!db) {
    std::string text = db.error().message();
    // SQLite's message for this code does not say which file it could not open, so the path is
    // added.
    if (db.error().code() == sqlite::kCantOpen) text += ": " + name;
    return std::unexpected(HypergraphError::storage(std::move(text), db.error().extended_code()));
  }
  HypergraphStore store(std::make_unique<Impl>(std::move(*db)));
  // The store already owns the connection here, so when the schema fails both go with the local
  // variable and the caller gets only the error.
  if (auto ok = store.apply_schema(); !ok) return std::unexpected(std::move(ok.error()));
  return store;
}

namespace internal {

HeldConnection hold_connection(const HypergraphStore& store) { return HeldConnection(*store.impl_); }

}  // namespace internal

// IF NOT EXISTS compares names only: a table that is already there under one of these names keeps
// its own columns, even where they differ from the script's.
std::expected<void, HypergraphError> HypergraphStore::apply_schema() const {
  std::lock_guard lock(impl_->mu);
  // Only a pointer is passed, so the text must end in a NUL. It does, because kSchemaSql views a
  // whole string literal.
  auto ok = impl_->db.exec(kSchemaSql.data());
  if (!ok) return std::unexpected(storage(ok.error()));
  return {};
}

namespace {

// A record's column texts, written before the store's lock is taken.
struct NodeRow {
  // The initialisers and the body read the parameter, which shares its name with the member. A
  // node without variants keeps the default "{}", the same text as the column's own default;
  // otherwise the default is cleared so that the canonical JSON starts from an empty string.
  explicit NodeRow(const Node& node)
      : node(node),
        id(node.id.to_string()),
        workspace(node.workspace_id.to_string()),
        version(node.schema_version.to_text()),
        attrs(canonical_json(node.attrs)),
        by(node.created_by.to_string()) {
    if (!node.i18n.empty()) {
      i18n.clear();
      nlohmann::json m = nlohmann::json::object();
      for (const auto& [locale, value] : node.i18n) m[locale] = value;
      write_canonical_json(m, i18n);
    }
  }
  // A reference, not a copy: the kind, content hash and creation time are read through it at
  // insert time, so the node must outlive the row.
  const Node& node;
  std::string id, workspace, version, attrs, i18n = "{}", by;
};

struct EdgeRow {
  explicit EdgeRow(const Edge& edge)
      : edge(edge),
        id(edge.id.to_string()),
        workspace(edge.workspace_id.to_string()),
        version(edge.schema_version.to_text()),
        source(edge.source.to_string()),
        attrs(canonical_json(edge.attrs)),
        by(edge.created_by.to_string()) {
    // Order and repeats are kept, since a target's place in this list becomes its target_index.
    targets.reserve(edge.targets.size());
    for (const auto& t : edge.targets) targets.push_back(t.to_string());
  }
  const Edge& edge;
  std::string id, workspace, version, source, attrs, by;
  std::vector<std::string> targets;
};

// The text views point into the row and its node, which both outlive the call, as the uncopied
// bindings need. The content hash is stored as the node carries it; it is not checked against the
// attributes here.
std::expected<void, sqlite::Error> insert_node_row(sqlite::Connection& db, const NodeRow& r) {
  return run_insert(
      db, kInsertNode,
      {r.id, r.workspace, r.node.kind.str(), r.version, r.attrs, r.i18n, r.node.content_hash, r.node.created_at, r.by});
}

// Writes the edges row alone. The targets must follow through insert_target_rows in the same
// transaction, or the edge would be stored as one without targets.
std::expected<void, sqlite::Error> insert_edge_row(sqlite::Connection& db, const EdgeRow& r) {
  return run_insert(db, kInsertEdge,
                    {r.id, r.workspace, r.edge.kind.str(), r.version, r.source, r.attrs, r.edge.content_hash,
                     r.edge.created_at, r.by});
}

// A constraint failure here is a storage fault, not a duplicate record: the
// edges row it belongs to went in.
std::expected<void, HypergraphError> insert_target_rows(sqlite::Connection& db, const EdgeRow& r) {
  // Targets A, B, A become rows with index 0, 1 and 2, so the repeated A does not clash. An empty
  // list writes nothing and succeeds.
  for (std::size_t i = 0; i < r.targets.size(); ++i)
    if (auto ok = run_insert(db, kInsertTarget, {r.id, r.targets[i], static_cast<std::int64_t>(i)}); !ok)
      return std::unexpected(storage(ok.error()));
  return {};
}

// Only the id's own key means "already stored": any other refusal (NOT
// NULL, another program's trigger) would drop a record of the write.
bool is_stored_id(const sqlite::Error& e) { return e.extended_code() == sqlite::kConstraintPrimaryKey; }

}  // namespace

// A single INSERT is atomic in SQLite, so no explicit transaction is opened. An id that is already
// stored is an error here, even when the two records are equal.
std::expected<void, HypergraphError> HypergraphStore::append_node(const Node& node) const {
  const NodeRow row(node);
  std::lock_guard lock(impl_->mu);
  if (auto ok = insert_node_row(impl_->db, row); !ok) return std::unexpected(map_append_error(ok.error()));
  return {};
}

std::expected<void, HypergraphError> HypergraphStore::append_edge(const Edge& edge) const {
  const EdgeRow row(edge);
  // Declared before the transaction and so destroyed after it: on an early return the rollback
  // still runs under the mutex.
  std::lock_guard lock(impl_->mu);
  sqlite::Connection& db = impl_->db;
  // Rolled back by the guard on every failure: nothing of the edge stays.
  auto tx = sqlite::WriteTransaction::begin(db, sqlite::Begin::deferred);
  if (!tx) return std::unexpected(storage(tx.error()));
  // A deferred transaction asks for the write lock at its first write, so a file held by another
  // writer can fail here, which map_append_error reports as a storage error.
  if (auto ok = insert_edge_row(db, row); !ok) return std::unexpected(map_append_error(ok.error()));
  if (auto ok = insert_target_rows(db, row); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = tx->commit(); !ok) return std::unexpected(storage(ok.error()));
  return {};
}

// A flag is true when this call inserted the record and false when its id was already there, be it
// from the file or from earlier in the same span. With B stored beforehand, nodes A, B, A give
// true, false, false. The contents of the two records are not compared. Empty spans still take the
// write lock and commit.
std::expected<HypergraphStore::Appended, HypergraphError> HypergraphStore::append_records(
    std::span<const Node> nodes, std::span<const Edge> edges) const {
  std::vector<NodeRow> node_rows;
  node_rows.reserve(nodes.size());
  for (const auto& n : nodes) node_rows.emplace_back(n);
  std::vector<EdgeRow> edge_rows;
  edge_rows.reserve(edges.size());
  for (const auto& e : edges) edge_rows.emplace_back(e);
  // The flags start as false, and an edge that is skipped below keeps that value.
  Appended appended{.nodes = std::vector<bool>(nodes.size()), .edges = std::vector<bool>(edges.size())};

  std::lock_guard lock(impl_->mu);
  sqlite::Connection& db = impl_->db;
  // IMMEDIATE takes the file's write lock first, waiting through the busy
  // timeout, so no insert meets a lock it cannot wait for. Every failure
  // below rolls the whole call back with the guard.
  auto tx = sqlite::WriteTransaction::begin(db, sqlite::Begin::immediate);
  if (!tx) return std::unexpected(storage(tx.error()));
  // A refused insert undoes that statement alone; the transaction goes on.
  for (std::size_t i = 0; i < node_rows.size(); ++i) {
    auto ok = insert_node_row(db, node_rows[i]);
    if (!ok && !is_stored_id(ok.error())) return std::unexpected(storage(ok.error()));
    appended.nodes[i] = ok.has_value();
  }
  for (std::size_t i = 0; i < edge_rows.size(); ++i) {
    auto ok = insert_edge_row(db, edge_rows[i]);
    if (!ok && !is_stored_id(ok.error())) return std::unexpected(storage(ok.error()));
    // A stored edge keeps the targets it has. Writing them again would clash on index 0, and a
    // call with no clash could add targets to evidence already stored.
    if (!ok) continue;
    if (auto targets = insert_target_rows(db, edge_rows[i]); !targets)
      return std::unexpected(std::move(targets.error()));
    // Set only once the targets are in too; if one of them fails, the whole batch is rolled back,
    // including records already flagged.
    appended.edges[i] = true;
  }
  // The flags are returned only after the commit succeeds, since until then none of the inserts is
  // lasting.
  if (auto ok = tx->commit(); !ok) return std::unexpected(storage(ok.error()));
  return appended;
}

}  // namespace velmora::hypergraph_core
