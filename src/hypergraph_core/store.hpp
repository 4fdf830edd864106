#pragma once
// HypergraphStore: one workspace's append-only evidence graph in one SQLite
// file (schema v0: tables nodes, edges, edge_targets, eight indexes and six
// triggers that abort any UPDATE or DELETE), and the speaker labels of its
// claims (table principal_labels).
//
// Each store owns one connection behind a mutex; every operation takes the
// mutex for its SQL work only, so one store may be shared (for instance as a
// std::shared_ptr) by any number of threads. Another connection to the same
// file is coordinated by SQLite's file locks, waited for up to 5000 ms.
// Statements are prepared at each call; every value is a bound parameter.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/node_keys.hpp"
#include "hypergraph_core/records.hpp"
#include "velmora_sqlite/connection.hpp"

namespace velmora::hypergraph_core {

class HypergraphStore;
class StoreReader;
namespace internal {
class HeldConnection;
HeldConnection hold_connection(const HypergraphStore& store);
}  // namespace internal

class HypergraphStore {
 public:
  // Opens (creating when missing) the file read-write with URI names as
  // velmora::sqlite opens every file (a 5000 ms busy wait at short steps),
  // in the journal mode the file has (SQLite's rollback journal for a file
  // it creates), then applies the schema. Storage on a path that is not
  // UTF-8, a file SQLite cannot open (message ": " path) or a failing schema
  // script; the directory must exist.
  [[nodiscard]] static std::expected<HypergraphStore, HypergraphError> open(const std::filesystem::path& path);

  // Takes ownership of a connection the caller opened (closed when the store
  // is dropped). Applies no schema: call apply_schema() when it may be
  // missing.
  [[nodiscard]] static HypergraphStore from_connection(velmora::sqlite::Connection db);

  HypergraphStore(HypergraphStore&&) noexcept;
  HypergraphStore& operator=(HypergraphStore&&) noexcept;
  HypergraphStore(const HypergraphStore&) = delete;
  HypergraphStore& operator=(const HypergraphStore&) = delete;
  ~HypergraphStore();

  // Runs the v0 schema script (every statement IF NOT EXISTS) as one batch
  // (principal_labels is made by the first principal_for_label). Storage with SQLite's text on
  // failure; statements before the failing one stay applied.
  [[nodiscard]] std::expected<void, HypergraphError> apply_schema() const;

  // Inserts the node row in autocommit mode. AppendOnlyViolation when SQLite
  // refuses it on a constraint (an id already stored); Storage otherwise
  // (busy after 5000 ms, I/O, read-only). Nothing written on failure.
  [[nodiscard]] std::expected<void, HypergraphError> append_node(const Node& node) const;
  // Inserts the edge row and one edge_targets row per target (target_index
  // 0, 1, ...) in one deferred transaction. AppendOnlyViolation when the
  // edges row hits a constraint; Storage for any other failure, including
  // any failure of an edge_targets row. Rolled back on failure: nothing of
  // the edge stays.
  [[nodiscard]] std::expected<void, HypergraphError> append_edge(const Edge& edge) const;

  // What append_records stored: one flag per record given, in its order;
  // false for a record whose id was already stored (by an earlier write or
  // an earlier record of the same call).
  struct Appended {
    std::vector<bool> nodes;
    std::vector<bool> edges;
  };
  // Appends `nodes`, then `edges` (each with its edge_targets rows), in one
  // transaction begun IMMEDIATE, so the records of one write are stored
  // together or not at all. A record whose id is already stored (its row
  // refused on the primary key) is skipped and the others go on. Any other
  // failure (busy after 5000 ms, I/O, read-only, any other constraint, an
  // edge_targets row refused) rolls the transaction back: Storage, nothing
  // of the call stays.
  [[nodiscard]] std::expected<Appended, HypergraphError> append_records(std::span<const Node> nodes,
                                                                        std::span<const Edge> edges) const;

  // The node with `id` in any workspace; absent only when no such row
  // exists. Storage for every SQL failure (busy, I/O, a column of the wrong
  // storage class or not UTF-8); Json, InvalidUlid, MalformedSchemaKind or
  // Storage ("invalid schema_version: ...") when the row does not convert.
  [[nodiscard]] std::expected<std::optional<Node>, HypergraphError> get_node(NodeId id) const;

  // Nodes of `kind` in `workspace`, in SQLite's row order. All or one error:
  // Storage for SQL and read failures, then the first conversion failure.
  [[nodiscard]] std::expected<std::vector<Node>, HypergraphError> nodes_by_kind(WorkspaceId workspace,
                                                                                const SchemaKind& kind) const;
  // The same nodes a page of 4,096 at a time, each page read under its own
  // hold of the connection and handed to `visit` once converted, so a scan of
  // a large store holds one page at a time; `visit` answers whether to go on.
  // A failure ends the scan after the pages before it were visited.
  [[nodiscard]] std::expected<void, HypergraphError> visit_nodes_by_kind(
      WorkspaceId workspace, const SchemaKind& kind, const std::function<bool(std::span<const Node>)>& visit) const;
  // The id and kind of every node of `workspace`, a page of 4,096 rows at a
  // time in rowid order (each page read under its own hold of the
  // connection, `visit` called as its rows are read), as stored: unchecked,
  // unconverted, the views lasting for the call only. `visit` answers
  // whether to go on. Storage on an SQL failure, after the rows before it
  // were visited.
  struct NodeKey {
    std::string_view id, kind;
  };
  [[nodiscard]] std::expected<void, HypergraphError> visit_node_keys(
      WorkspaceId workspace, const std::function<bool(const NodeKey&)>& visit) const;
  // The nodes of these ids (any workspace; ids without a row are left out),
  // converted as get_node converts them, in no set order. All or one error:
  // Storage for SQL and read failures, then the first conversion failure,
  // naming its row.
  [[nodiscard]] std::expected<std::vector<Node>, HypergraphError> nodes_by_ids(std::span<const NodeId> ids) const;
  // Edges of `kind` in `workspace`, each with its targets in stored order.
  [[nodiscard]] std::expected<std::vector<Edge>, HypergraphError> edges_by_kind(WorkspaceId workspace,
                                                                                const SchemaKind& kind) const;
  // Edges whose source is `source`, any kind and workspace.
  [[nodiscard]] std::expected<std::vector<Edge>, HypergraphError> edges_from(NodeId source) const;
  // Edges listing `target` among their targets (each edge once), any kind
  // and workspace.
  [[nodiscard]] std::expected<std::vector<Edge>, HypergraphError> edges_to(NodeId target) const;

  // Rows under `workspace`; Storage on any SQL failure.
  [[nodiscard]] std::expected<std::uint64_t, HypergraphError> count_nodes(WorkspaceId workspace) const;
  [[nodiscard]] std::expected<std::uint64_t, HypergraphError> count_edges(WorkspaceId workspace) const;
  // The rows under `workspace` of each kind that has any, in ascending byte
  // order of the kind texts, counted by the database (one GROUP BY read of
  // the kind index; the rows themselves are not read). Storage on any SQL
  // failure.
  using KindCounts = std::vector<std::pair<std::string, std::uint64_t>>;
  [[nodiscard]] std::expected<KindCounts, HypergraphError> count_nodes_by_kind(WorkspaceId workspace) const;
  [[nodiscard]] std::expected<KindCounts, HypergraphError> count_edges_by_kind(WorkspaceId workspace) const;

  // What this connection has seen of the file: SQLite's data_version, which
  // moves when another connection (in this process or another) commits, and
  // the rows this connection changed itself, beside a number no other store
  // of this process has had. Equal stamps taken at two times mean nothing
  // was committed in between. Storage on an SQL failure.
  struct ChangeStamp {
    std::uint64_t store = 0;
    std::int64_t data_version = 0;
    std::int64_t own_changes = 0;
    friend bool operator==(const ChangeStamp&, const ChangeStamp&) = default;
  };
  [[nodiscard]] std::expected<ChangeStamp, HypergraphError> change_stamp() const;

  // The nodes nodes_by_kind gives, in its order, with their attributes left
  // as the stored text: each page of 4,096 rows is read under its own hold
  // of the connection, every column checked and converted as nodes_by_kind
  // converts it except that the attributes are not parsed (they are TEXT
  // and UTF-8), and `visit` is called for each row with no lock held, the
  // views lasting for the call; it answers whether to go on. A row that does
  // not convert ends the visit with the error nodes_by_kind gives for the
  // kind (the rows before it were visited). `canonical_id` tells whether the
  // stored id text is the id's own form (get_node finds only those).
  struct NodeText {
    NodeId id;
    bool canonical_id = true;
    std::string_view attrs;
  };
  [[nodiscard]] std::expected<void, HypergraphError> visit_node_texts_by_kind(
      WorkspaceId workspace, const SchemaKind& kind, const std::function<bool(const NodeText&)>& visit) const;
  // The nodes of several kinds in one pass over the table in rowid order,
  // each with the place of its kind in `kinds`: each kind's nodes come as
  // visit_node_texts_by_kind gives them, the kinds interleaved. A row that
  // does not read or convert ends the visit with its own error, which need
  // not be the one a visit kind by kind meets first.
  [[nodiscard]] std::expected<void, HypergraphError> visit_node_texts_of_kinds(
      WorkspaceId workspace, std::span<const SchemaKind> kinds,
      const std::function<bool(std::size_t, const NodeText&)>& visit) const;
  // The same cut into up to `parts` runs of rowids read at once, each but
  // the first on a connection of its own to the same file: visit(part, kind,
  // node) is called from each part's own thread, each part's rows in rowid
  // order, so the parts one after the other give the single visit's order.
  // A store too small to cut, or not in a file, is read as one part.
  [[nodiscard]] std::expected<void, HypergraphError> visit_node_texts_of_kinds(
      WorkspaceId workspace, std::span<const SchemaKind> kinds, std::size_t parts,
      const std::function<bool(std::size_t, std::size_t, const NodeText&)>& visit) const;
  // The same for edges_by_kind: each edge with its targets in stored order,
  // as stored texts beside their ids (edges_to and edges_from compare the
  // stored texts with an id's own form), its attributes unparsed.
  struct EdgeText {
    std::int64_t rowid = 0;
    std::string_view id;  // as stored
    NodeId source;
    std::string_view source_text;
    std::span<const NodeId> targets;
    std::span<const std::string_view> target_texts;
    std::string_view attrs;
  };
  [[nodiscard]] std::expected<void, HypergraphError> visit_edge_texts_by_kind(
      WorkspaceId workspace, const SchemaKind& kind, const std::function<bool(const EdgeText&)>& visit) const;
  // The same over the edges of `kind` under every workspace (edges_to and
  // edges_from read any workspace), in rowid order whatever their workspace,
  // reading the whole table: for kinds that make up much of it.
  [[nodiscard]] std::expected<void, HypergraphError> visit_edge_texts_of_kind(
      const SchemaKind& kind, const std::function<bool(const EdgeText&)>& visit) const;
  // The same cut into up to `parts` runs of rowids read at once, as
  // visit_node_texts_of_kinds cuts its scan: visit(part, edge) from each
  // part's own thread.
  [[nodiscard]] std::expected<void, HypergraphError> visit_edge_texts_of_kind(
      const SchemaKind& kind, std::size_t parts,
      const std::function<bool(std::size_t, const EdgeText&)>& visit) const;

  // Brings `rule`'s keys in the file (node_keys.hpp) up to date with every
  // node stored now: makes their tables when missing, reads the nodes of the
  // rule's kinds appended since the last update a page at a time under short
  // holds of the connection, and writes their keys in short transactions,
  // leaving other writers a turn between them. Stopped, it leaves what it
  // wrote, which the next update finds. Storage on an SQL failure, among them
  // a file that cannot be written.
  [[nodiscard]] std::expected<void, HypergraphError> update_node_keys(const NodeKeyRule& rule,
                                                                      std::stop_token stop = {}) const;
  // For each of `kinds` (places in rule.kinds), the nodes of that kind under
  // `workspace` whose keys hold `key` (see KeyedNodes), in the order asked:
  // the keyed ones and those of the kind appended since the last update,
  // read in one read transaction. When more than kNodeKeyTail nodes of a
  // kind came since, or the keys were never made, the keys are brought up to
  // date first. Storage on an SQL failure (the update's among them).
  [[nodiscard]] std::expected<std::vector<KeyedNodes>, HypergraphError> nodes_by_key(
      const NodeKeyRule& rule, WorkspaceId workspace, std::span<const std::size_t> kinds, std::string_view key) const;
  // Every row of the edges table in one pass in rowid order, or those of
  // `kinds` (when some are given) under `workspace` (when given) as
  // edges_by_kind selects them, their targets not joined
  // (visit_edge_target_rows reads those), cut into up to `parts` runs of
  // rowids read at once as visit_node_texts_of_kinds cuts its scan:
  // visit(part, row) from each part's own thread, under that part's hold of
  // its connection, the views lasting for the call. `converts` tells whether
  // the row reads and converts as edges_by_kind and edges_to read it, its
  // attributes aside (then `id_value` and `source_id` are its ids); the
  // texts are the stored ones when TEXT, else empty. Storage on an SQL
  // failure.
  struct EdgeRowText {
    std::int64_t rowid = 0;
    bool converts = false;
    std::string_view id, workspace, kind, source, attrs;
    u128 id_value = 0;
    NodeId source_id;
  };
  [[nodiscard]] std::expected<void, HypergraphError> visit_edge_rows(
      std::optional<WorkspaceId> workspace, std::span<const SchemaKind> kinds, std::size_t parts,
      const std::function<bool(std::size_t, const EdgeRowText&)>& visit) const;
  // Every row of edge_targets the same way. `edge_id` is the stored text
  // when TEXT, else empty; `target_id` the stored text when it reads as
  // edges_by_kind reads it (TEXT and UTF-8), `target_index` the stored
  // number when INTEGER.
  struct EdgeTargetRowText {
    std::string_view edge_id;
    std::optional<std::string_view> target_id;
    std::optional<std::int64_t> target_index;
  };
  [[nodiscard]] std::expected<void, HypergraphError> visit_edge_target_rows(
      std::size_t parts, const std::function<bool(std::size_t, const EdgeTargetRowText&)>& visit) const;

  // The principal of the speaker label `label` (any text, the empty one
  // included), minted and stored in principal_labels when the label is new.
  // A new label is inserted only if no row holds it yet, then read back, so
  // two callers introducing the same label at once (in this process or
  // another) both get the principal that was stored first. Storage for an
  // SQL failure of the insert or the read-back (a failed first lookup counts
  // as a new label), "principal label row missing after insert" when the
  // read-back finds no text; InvalidUlid for a stored text that is not a
  // ULID. A new label's row stays whatever the caller does next.
  [[nodiscard]] std::expected<PrincipalId, HypergraphError> principal_for_label(std::string_view label) const;

  struct Impl;

 private:
  friend internal::HeldConnection internal::hold_connection(const HypergraphStore& store);
  friend class StoreReader;
  explicit HypergraphStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Free-function names for the same operations.
[[nodiscard]] inline std::expected<HypergraphStore, HypergraphError> open_hypergraph_store(
    const std::filesystem::path& path) {
  return HypergraphStore::open(path);
}
[[nodiscard]] inline std::expected<void, HypergraphError> apply_hypergraph_schema(const HypergraphStore& store) {
  return store.apply_schema();
}

// "M.N" with each part an unsigned 32-bit decimal (one optional '+', leading
// zeros allowed); Storage "invalid schema_version: <text>" otherwise.
[[nodiscard]] std::expected<SchemaVersion, HypergraphError> parse_schema_version(std::string_view text);

// The v0 schema script: comment lines, then the 17 statements.
[[nodiscard]] std::string_view hypergraph_schema_sql();

}  // namespace velmora::hypergraph_core
