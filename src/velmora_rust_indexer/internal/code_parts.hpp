#pragma once
// The tables the code queries answer from, each built once per state of a
// code index's files and kept with it (index_cache.hpp):
//
//   node tables      the nodes of one kind: id, name, location
//   symbol order     the nodes of the symbol kinds sorted as symbols answer
//   impl rows        every (impl, implemented name) pair of both impl edge
//                    kinds, deduplicated and in answer order
//   reference rows   every references edge into a code node of the
//                    workspace, grouped by target in the order the targets
//                    are read, each group's edges in the order edges_to
//                    gives them (their ids ascending)
//   cite rows        every cites edge with its source and key
//
// A query then filters rows by the name it is given. Each derived table
// records whether it could be built exactly; when not (a node looked up by
// id that does not convert, an id stored in another form than its own, an
// edge that does not convert), the queries answer through exact_queries.hpp.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "velmora_rust_indexer/code_index_store.hpp"
#include "velmora_rust_indexer/internal/id_slots.hpp"
#include "velmora_rust_indexer/internal/node_table.hpp"

namespace velmora::rust_indexer::internal {

using NodeTableResult = std::expected<NodeTable, hypergraph_core::HypergraphError>;

// The table of `kind` (a valid kind text) under the call's workspace.
[[nodiscard]] std::shared_ptr<const NodeTableResult> node_table(const CodeIndexStore& store, std::string_view kind);

// The tables of `kinds` (valid kind texts), in that order; those not kept
// yet are read together in one pass over the nodes when they are several.
[[nodiscard]] std::vector<std::shared_ptr<const NodeTableResult>> node_tables(const CodeIndexStore& store,
                                                                               std::span<const std::string_view> kinds);

// Every node of some kinds' tables (all read without error), in the order
// find_code_symbols answers: by name, then kind text, then the order the
// tables were read in (kind by kind, each in store order). A query keeps the
// entries whose name matches, in this order.
struct SymbolOrder {
  std::vector<std::shared_ptr<const NodeTableResult>> tables;  // in the kinds' order
  struct Entry {
    std::uint32_t table, pos;
  };
  std::vector<Entry> order;
};
// `kinds` are valid kind texts whose tables read without error.
[[nodiscard]] std::shared_ptr<const SymbolOrder> symbol_order(const CodeIndexStore& store,
                                                              std::span<const std::string> kinds);

struct U128Hash {
  std::size_t operator()(u128 v) const noexcept {
    const auto lo = static_cast<std::uint64_t>(v), hi = static_cast<std::uint64_t>(v >> 64);
    return static_cast<std::size_t>((lo ^ (hi * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL);
  }
};

// A node found by id: in one of the lookup's tables, or read from the store.
struct NodeRef {
  std::uint32_t table;  // an index of the lookup's kinds, or kRead
  std::uint32_t pos;
  static constexpr std::uint32_t kRead = 0xFFFFFFFFu;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

// Nodes by id as get_node finds them, from the tables of some kinds first.
class NodeLookup {
 public:
  NodeLookup(const CodeIndexStore& store, std::span<const std::string_view> kinds);

  // The node whose id text is `id`'s own form, in any workspace: from a
  // table that read without error, else read from the store. Substrate when
  // that read fails.
  [[nodiscard]] std::expected<std::optional<NodeRef>, IndexerError> find(const CodeIndexStore& store,
                                                                         hypergraph_core::NodeId id);

  // Reads the nodes of `ids` not in a table in one query, so find need not
  // read them one by one (left to find when that query fails).
  void prefetch(const CodeIndexStore& store, std::span<const hypergraph_core::NodeId> ids);

  [[nodiscard]] std::string id_text(NodeRef r) const;
  [[nodiscard]] u128 id_value(NodeRef r) const;  // the id id_text writes
  [[nodiscard]] std::string_view kind(NodeRef r) const;
  [[nodiscard]] std::string_view name(NodeRef r) const;
  [[nodiscard]] bool name_is_string(NodeRef r) const;
  [[nodiscard]] std::string_view file(NodeRef r) const;
  [[nodiscard]] std::uint64_t line(NodeRef r) const;

  // The node of the tables whose stored id text is `id`'s own form: what
  // find finds there, by a search of each table, or past a few hundred
  // look-ups in one probe of an index of every table's ids (kept until
  // drop_index).
  [[nodiscard]] std::optional<NodeRef> in_tables(u128 id);
  // Lets the index go once the lookups are done (it weighs ~32 bytes a node).
  void drop_index();

  // The memory it holds beside the tables, roughly.
  [[nodiscard]] std::size_t bytes() const;

  // The tables, in the order of the kinds given.
  [[nodiscard]] const std::vector<std::shared_ptr<const NodeTableResult>>& tables() const { return tables_; }

 private:
  struct ReadNode {
    u128 id;
    std::string id_text, kind;
    std::optional<std::string> name;
    std::string file;
    std::uint64_t line = 0;
  };
  std::uint32_t keep_read(const hypergraph_core::Node& n);

  std::vector<std::string> kinds_;
  std::vector<std::shared_ptr<const NodeTableResult>> tables_;
  // The tables' canonical ids, each to its place among all the tables'
  // nodes (table_starts_ tells which table).
  std::optional<IdSlots> index_;
  std::vector<std::uint32_t> table_starts_;
  bool indexed_ = false;
  static constexpr std::size_t kSearchesBeforeIndex = 256;
  std::size_t searches_ = 0;
  std::deque<ReadNode> read_;  // stays where it is as it grows: names are viewed
  std::unordered_map<u128, std::optional<std::uint32_t>, U128Hash> read_by_id_;  // absent ones too
};

struct ImplRows {
  std::optional<NodeLookup> lookup;
  struct Row {
    NodeRef impl, target;
  };
  std::vector<Row> rows;  // sorted by target name, then impl name
  std::optional<IndexerError> error;
  bool exact_only = false;  // answer through find_code_impls_exact
  [[nodiscard]] std::size_t bytes() const;  // beside the node tables, roughly
};
[[nodiscard]] std::shared_ptr<const ImplRows> impl_rows(const CodeIndexStore& store);

struct ReferenceRows {
  std::optional<NodeLookup> lookup;
  struct Row {
    NodeRef source;
  };
  struct Group {
    NodeRef target;
    std::uint32_t begin, end;  // its rows
  };
  std::vector<Group> groups;  // in target reading order
  std::vector<Row> rows;
  std::optional<IndexerError> error;
  bool exact_only = false;
  [[nodiscard]] std::size_t bytes() const;
};
[[nodiscard]] std::shared_ptr<const ReferenceRows> reference_rows(const CodeIndexStore& store);

struct CiteRows {
  std::optional<NodeLookup> lookup;
  struct Row {
    NodeRef source;
    std::string cite_key;
  };
  std::vector<Row> rows;  // in edge order
  std::optional<IndexerError> error;
  [[nodiscard]] std::size_t bytes() const;
};
[[nodiscard]] std::shared_ptr<const CiteRows> cite_rows(const CodeIndexStore& store);

// The edges of some kinds with their targets, read by one pass over the
// edges table and then one over edge_targets, each cut into parts read at
// once, on a connection of their own (so the call's connection can read the
// node tables meanwhile), closed when they are read. Kept are the edges of
// `kinds` (valid kind texts) under the store's workspace, or under any
// workspace; the pass over the edges reads only those rows, or every row
// when `every_row` (then `all_read` can hold). The ids are joined by value
// where the store's reads join them by stored text: that holds while the
// ids are in their own form, which `exact` and `all_read` tell. Absent when
// SQLite fails.
struct EdgeLinks {
  struct Edge {
    std::int64_t rowid;
    u128 id;
    hypergraph_core::NodeId source;
    std::uint32_t kind;        // the place of its kind in the kinds asked for
    std::uint32_t begin, end;  // into targets, in target_index order
    bool source_canonical;     // its stored source text is the id's own form
  };
  std::vector<Edge> edges;  // in rowid order
  struct Target {
    hypergraph_core::NodeId id;
    bool canonical;  // its stored text is the id's own form
  };
  std::vector<Target> targets;
  // Every edge kept read and converted as edges_by_kind reads it
  // (attributes included), its id in its own form, and each of its target
  // rows read as edges_by_kind reads it: what edges_by_kind gives.
  bool exact = true;
  // The same holds for every edge and edge_targets row of the tables, so
  // edges_to and edges_from of any node meet no error and find the edges
  // the join finds.
  bool all_read = true;
};
[[nodiscard]] std::optional<EdgeLinks> read_edge_links(const CodeIndexStore& store,
                                                       std::span<const std::string_view> kinds, bool any_workspace,
                                                       bool every_row);

struct KindCounts {
  std::expected<hypergraph_core::HypergraphStore::KindCounts, IndexerError> nodes, edges;
  std::expected<std::uint64_t, IndexerError> total_nodes, total_edges;
};
[[nodiscard]] std::shared_ptr<const KindCounts> kind_counts(const CodeIndexStore& store);

}  // namespace velmora::rust_indexer::internal
