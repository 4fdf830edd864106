/*
 * Derives the in-memory parts that code queries work from, such as node tables, a name-sorted
 * symbol order, impl, reference and cite rows, and counts, and hands them to store.tables under
 * keys that carry the workspace id. Node tables are the base: symbol_order sorts over them, and
 * NodeLookup searches them before it reads single nodes from the store. Edges come either from one
 * parallel scan of edge and target rows, joined by edge id, or from a slower read kind by kind
 * when that scan is not exact. A part records a failed read in its error, or sets exact_only when
 * its rows cannot stand for the store's own reads. Those two must be looked at before the rows,
 * which may be empty or incomplete then.
 */
#include "velmora_rust_indexer/internal/code_parts.hpp"

#include <algorithm>
#include <future>
#include <unordered_set>

#include "velmora_common/ulid.hpp"
#include "velmora_rust_indexer/code_kinds.hpp"
#include "velmora_rust_indexer/internal/index_cache.hpp"

namespace velmora::rust_indexer::internal {

using hypergraph_core::HypergraphStore;
using hypergraph_core::NodeId;

namespace {

// Gives no size for a part that carries an error. exact_only is not an error here, so a part with
// that flag still reports its bytes.
template <class T>
std::optional<std::size_t> keep_unless_error(const T& part) {
  if (part.error) return std::nullopt;
  return part.bytes();
}

// A failed table gives no size; an empty but readable one still does.
std::optional<std::size_t> keep_table(const NodeTableResult& t) {
  if (!t) return std::nullopt;
  return t->bytes();
}

// The parts a scan of many nodes is cut into, each read in a thread of its
// own: a first call at a million nodes reads a few hundred MiB of rows.
constexpr std::size_t kScanParts = 6;

// One failed count out of the four is enough to give no size. Otherwise the size is a flat
// estimate per counted kind: 10 node kinds and 5 edge kinds give 15 * 64 = 960 bytes.
std::optional<std::size_t> keep_counts(const KindCounts& c) {
  if (!c.nodes || !c.edges || !c.total_nodes || !c.total_edges) return std::nullopt;
  return (c.nodes->size() + c.edges->size()) * 64;
}

// Part of each key, so that workspaces sharing one set of tables do not get each other's parts.
std::string ws_key(const CodeIndexStore& s) { return s.workspace_id.to_string(); }

// Whether `text`, which reads as `value`, is that id's own form.
bool is_canonical(std::string_view text, u128 /*value*/) { return velmora::common::ulid_is_canonical(text); }

hypergraph_core::SchemaKind valid_kind(std::string_view text) {
  // Only the vocabulary's own kinds come here, and every one of them is valid.
  return *hypergraph_core::SchemaKind::make(std::string(text));
}

// The kinds an impl edge links: impl blocks and what they implement.
constexpr std::string_view kImplKinds[] = {
    "velmora.code.impl",  "velmora.code.struct",     "velmora.code.enum",        "velmora.code.union",
    "velmora.code.trait", "velmora.code.type_alias", "velmora.code.trait_alias", "velmora.code.external_decl"};

}  // namespace

// node_table and node_tables both build their keys here, so a table kept by the scan of many kinds
// is found by a later call for one kind. A change of the format must stay in this one place.
std::string node_table_key(const CodeIndexStore& store, std::string_view kind) {
  return "nodes " + ws_key(store) + " " + std::string(kind);
}

// Gives the table of one kind, reading it when it is not kept. The store is opened inside the
// builder, so a failure to open becomes the table's own error and the caller gets a pointer to a
// failed result.
std::shared_ptr<const NodeTableResult> node_table(const CodeIndexStore& store, std::string_view kind) {
  const std::string key = node_table_key(store, kind);
  return store.tables->part<NodeTableResult>(
      key,
      [&]() -> NodeTableResult {
        auto db = store.store();
        if (!db) return std::unexpected(std::move(db.error()));
        AttrsReader reader;
        return load_node_table(**db, store.workspace_id, valid_kind(kind), reader);
      },
      keep_table);
}

// Gives one table per entry of kinds, in the same order. Tables already kept are taken as they
// are, two or more missing ones are built in a single scan, and whatever is still empty at the end
// goes through node_table.
std::vector<std::shared_ptr<const NodeTableResult>> node_tables(const CodeIndexStore& store,
                                                                std::span<const std::string_view> kinds) {
  std::vector<std::shared_ptr<const NodeTableResult>> out(kinds.size());
  // Held to the end of the function, so that looking for kept tables and keeping new ones is one
  // step towards other callers of it; two of them do not scan for the same kinds at once.
  std::lock_guard building(store.tables->build_mutex());
  std::vector<std::size_t> missing;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    out[k] = store.tables->kept_part<NodeTableResult>(node_table_key(store, kinds[k]));
    if (!out[k]) missing.push_back(k);
  }
  auto db = store.store();
  // A single missing kind gains nothing from the shared scan, and a store that does not open is
  // left to node_table, which records the error in each table.
  if (missing.size() >= 2 && db) {
    std::vector<hypergraph_core::SchemaKind> wanted;
    // wanted[i] and missing[i] belong together, so the k given to the visitor below counts within
    // the missing kinds, not within kinds.
    for (auto k : missing) wanted.push_back(valid_kind(kinds[k]));
    // Each part of the scan builds its own tables, appended in part order.
    struct Part {
      std::vector<NodeTable> tables;
      AttrsReader reader;
      bool attrs_read = true;
    };
    std::vector<Part> parts(kScanParts);
    // Each part gets a table for every missing kind, even one it meets no row of, because the
    // merge below appends them position by position.
    for (auto& p : parts) p.tables.resize(missing.size());
    auto visited = (*db)->visit_node_texts_of_kinds(
        store.workspace_id, wanted, kScanParts,
        [&](std::size_t part, std::size_t k, const HypergraphStore::NodeText& n) {
          // A part touches only its own tables and reader, so the scan needs no lock. The reader's
          // views last until its next read, so the row is added before the next text is read.
          Part& p = parts[part];
          if (!p.reader.read(n.attrs)) return p.attrs_read = false;
          const auto loc = p.reader.location();
          p.tables[k].add(n.id.value(), n.canonical_id, p.reader.string_member("name"), loc.file, loc.line);
          return true;
        });
    bool attrs_read = true;
    for (const auto& p : parts) attrs_read = attrs_read && p.attrs_read;
    // A row that does not read leaves every table to its own read, which
    // gives the error a read kind by kind meets.
    if (visited && attrs_read) {
      // Part 0's tables grow by the others in part order. Each part's tables are swapped with an
      // empty vector once appended, which gives their memory back at once, so two full copies of
      // the rows are not held until the end.
      std::vector<NodeTable> built = std::move(parts[0].tables);
      for (std::size_t p = 1; p < parts.size(); ++p) {
        for (std::size_t i = 0; i < missing.size(); ++i) built[i].append(parts[p].tables[i]);
        std::vector<NodeTable>().swap(parts[p].tables);
      }
      for (std::size_t i = 0; i < missing.size(); ++i) {
        // Comes after the last append, when the table has all of its rows.
        built[i].seal();
        auto table = std::make_shared<const NodeTableResult>(std::move(built[i]));
        store.tables->keep_part(node_table_key(store, kinds[missing[i]]), table, (*table)->bytes());
        // Goes back from the position among the missing kinds to the one in kinds: with kinds A,
        // B, C and B already kept, missing is {0, 2} and built[1] lands in out[2].
        out[missing[i]] = std::move(table);
      }
    }
  }
  // The scan's parts and merged tables have gone out of scope by now, so their buffers are already
  // freed.
  if (!missing.empty()) return_freed_memory();
  // Serves the single missing kind, the store that did not open and the scan that failed. After it
  // no entry of out is left empty by the steps above.
  for (std::size_t k = 0; k < kinds.size(); ++k)
    if (!out[k]) out[k] = node_table(store, kinds[k]);
  return out;
}

std::shared_ptr<const SymbolOrder> symbol_order(const CodeIndexStore& store, std::span<const std::string> kinds) {
  // The kinds go into the key in the order given, since Entry::table is a position in that order.
  // The same kinds in another order are another part.
  std::string key = "symbol order " + ws_key(store);
  for (const auto& k : kinds) key += " " + k;
  return store.tables->part<SymbolOrder>(
      key,
      [&]() {
        SymbolOrder o;
        std::size_t total = 0;
        for (const auto& k : kinds) {
          // The table must have been read without error, as its size and names are used from here
          // on without a check. The shared pointer keeps it alive as long as the order that points
          // into it.
          o.tables.push_back(node_table(store, k));
          total += (*o.tables.back())->size();
        }
        // Entries are first laid out table by table in row order; the stable sort then leaves rows
        // of equal name and kind in that order.
        o.order.reserve(total);
        for (std::uint32_t t = 0; t < o.tables.size(); ++t)
          for (std::uint32_t i = 0; i < (*o.tables[t])->size(); ++i) o.order.push_back({t, i});
        std::stable_sort(o.order.begin(), o.order.end(), [&](const SymbolOrder::Entry& a, const SymbolOrder::Entry& b) {
          const auto na = (*o.tables[a.table])->name(a.pos), nb = (*o.tables[b.table])->name(b.pos);
          if (na != nb) return na < nb;
          // Ties go by the kind's text, not by its position in kinds: a "Foo" of velmora.code.enum
          // comes before one of velmora.code.struct whichever was listed first.
          return kinds[a.table] < kinds[b.table];
        });
        return o;
      },
      +[](const SymbolOrder& o) -> std::optional<std::size_t> {
        // Counts the entries only. The tables are parts of their own, with their own sizes, and
        // would be counted twice here.
        return o.order.capacity() * sizeof(SymbolOrder::Entry);
      });
}

// ---- lookups ---------------------------------------------------------------

NodeLookup::NodeLookup(const CodeIndexStore& store, std::span<const std::string_view> kinds) {
  // kinds_[t] has to name the kind of tables_[t], because kind() answers for a table's node from
  // this list alone. node_tables keeps the order, so the two stay in step.
  for (auto k : kinds) kinds_.emplace_back(k);
  tables_ = node_tables(store, kinds);
}

// Looks for an id in the tables only, without a read of the store. It counts its searches and may
// build the index, so even a look-up changes the object and must not run from two threads at once.
// Tables that failed to load are passed over, and an id they would have held counts as not found.
std::optional<NodeRef> NodeLookup::in_tables(u128 id) {
  // A few look-ups search each table; the index pays from a few hundred on.
  if (!indexed_ && ++searches_ <= kSearchesBeforeIndex) {
    for (std::uint32_t t = 0; t < tables_.size(); ++t) {
      if (!*tables_[t]) continue;
      if (auto pos = (*tables_[t])->find(id)) return NodeRef{t, static_cast<std::uint32_t>(*pos)};
    }
    return std::nullopt;
  }
  // Numbers the nodes of all tables in one row, so that the index needs one number per id. A
  // failed table takes up no numbers.
  if (!indexed_) {
    std::size_t n = 0;
    // drop_index leaves the old starts in place, so they must go before the index is built a
    // second time.
    table_starts_.clear();
    for (const auto& t : tables_) {
      table_starts_.push_back(static_cast<std::uint32_t>(n));
      if (*t) n += (*t)->size();
    }
    index_.emplace(n);
    // The tables in the order find looks in them: an id in two tables is
    // the first one's.
    for (std::uint32_t t = 0; t < tables_.size(); ++t) {
      if (!*tables_[t]) continue;
      const NodeTable& table = **tables_[t];
      // Only nodes whose stored id is in its own form are entered; the others cannot be reached by
      // id.
      for (const std::uint32_t pos : table.canonical_positions()) index_->add(table.id(pos), table_starts_[t] + pos);
    }
    indexed_ = true;
  }
  const auto at = index_->find(id);
  if (!at) return std::nullopt;
  // Finds the table whose range holds the number. Tables of 3, 0 and 5 nodes start at 0, 3 and 3;
  // for number 4 upper_bound gives the end, one back is table 2, and the position in it is 4 - 3 =
  // 1.
  const auto t = static_cast<std::uint32_t>(std::upper_bound(table_starts_.begin(), table_starts_.end(), *at) -
                                            table_starts_.begin() - 1);
  // Tables of no nodes share their start with the next: the one holding it
  // is the last of them.
  return NodeRef{t, *at - table_starts_[t]};
}

// Frees the index but leaves the search count, so a lookup that had built one builds it again at
// its next table search. Call it when the building of a part is over.
void NodeLookup::drop_index() {
  index_.reset();
  indexed_ = false;
}

// Tries the tables, then the nodes read earlier, then the store. The result has three cases: a
// reference, an empty value when the store has no such node, and an error when it could not be
// read. An error is not remembered, so the next call for that id asks the store again.
std::expected<std::optional<NodeRef>, IndexerError> NodeLookup::find(const CodeIndexStore& store, NodeId id) {
  const u128 v = id.value();
  if (auto found = in_tables(v)) return *found;
  if (auto it = read_by_id_.find(v); it != read_by_id_.end()) {
    // An empty entry records that the store was asked and has no such node, which saves a second
    // read.
    if (!it->second) return std::nullopt;
    return NodeRef{NodeRef::kRead, *it->second};
  }
  auto db = store.store();
  if (!db) return std::unexpected(IndexerError::substrate(std::move(db.error())));
  auto node = (*db)->get_node(id);
  if (!node) return std::unexpected(IndexerError::substrate(std::move(node.error())));
  // Absence is kept like a node, as edges may name the same missing id many times.
  if (!*node) {
    read_by_id_.emplace(v, std::nullopt);
    return std::nullopt;
  }
  return NodeRef{NodeRef::kRead, keep_read(**node)};
}

// Copies what the accessors need out of a full node and returns its position in read_, which
// becomes the pos of a NodeRef::kRead reference. The name stays empty unless it is a string, so
// name_is_string can tell a missing name from "".
std::uint32_t NodeLookup::keep_read(const hypergraph_core::Node& n) {
  ReadNode r{n.id.value(), n.id.to_string(), n.kind.str(), std::nullopt, {}, 0};
  if (n.attrs.is_object())
    if (auto it = n.attrs.find("name"); it != n.attrs.end() && it->is_string()) r.name = it->get<std::string>();
  auto loc = read_code_location(n.attrs);
  r.file = std::move(loc.file);
  r.line = loc.line;
  // Taken before the push, when the size is the position the new entry will get.
  const auto pos = static_cast<std::uint32_t>(read_.size());
  read_.push_back(std::move(r));
  read_by_id_.emplace(n.id.value(), pos);
  return pos;
}

// Reads the nodes not yet known in one query, so that later find calls are answered from memory.
// It reports nothing: after a failure the lookup is as before and find reads node by node.
void NodeLookup::prefetch(const CodeIndexStore& store, std::span<const NodeId> ids) {
  std::vector<NodeId> wanted;
  for (const NodeId& id : ids) {
    const u128 v = id.value();
    // The nodes already read are tried first; a hit there saves the table search and its count.
    bool known = read_by_id_.count(v) > 0;
    known = known || in_tables(v).has_value();
    if (!known) wanted.push_back(id);
  }
  // An id given several times, as when one source has many edges, is asked for once. keep_read
  // would otherwise risk storing a node twice.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted.empty()) return;
  auto db = store.store();
  if (!db) return;
  auto nodes = (*db)->nodes_by_ids(wanted);
  // A failed read leaves every node to find, which meets the failures in
  // its own order.
  if (!nodes) return;
  for (const auto& n : *nodes) keep_read(n);
  // emplace leaves an existing entry alone, so the nodes just kept are not touched: with A, B and
  // C wanted and A and C found, only B gets an empty entry.
  for (const NodeId& id : wanted) read_by_id_.emplace(id.value(), std::nullopt);  // the absent ones
}

// An estimate of what the lookup holds itself, with a flat 48 bytes per map entry. The node tables
// are left out, as they are parts with their own sizes.
std::size_t NodeLookup::bytes() const {
  std::size_t n = read_.size() * sizeof(ReadNode) + read_by_id_.size() * 48;
  for (const auto& r : read_)
    n += r.id_text.capacity() + r.kind.capacity() + r.file.capacity() + (r.name ? r.name->capacity() : 0);
  return n;
}

std::size_t ImplRows::bytes() const { return (lookup ? lookup->bytes() : 0) + rows.capacity() * sizeof(Row); }
std::size_t ReferenceRows::bytes() const {
  return (lookup ? lookup->bytes() : 0) + rows.capacity() * sizeof(Row) + groups.capacity() * sizeof(Group);
}
// Adds the heap text of the cite keys, which sizeof(Row) does not cover.
std::size_t CiteRows::bytes() const {
  std::size_t n = (lookup ? lookup->bytes() : 0) + rows.capacity() * sizeof(Row);
  for (const auto& r : rows) n += r.cite_key.capacity();
  return n;
}

// A NodeRef is only a table number and a position, so it has meaning only in the lookup that gave
// it; this holds for all the accessors below. Tables store the id as a number and its text is made
// on demand, while a node read singly carries the text.
std::string NodeLookup::id_text(NodeRef r) const {
  if (r.table == NodeRef::kRead) return read_[r.pos].id_text;
  return NodeId::from_u128((*tables_[r.table])->id(r.pos)).to_string();
}
u128 NodeLookup::id_value(NodeRef r) const {
  return r.table == NodeRef::kRead ? read_[r.pos].id : (*tables_[r.table])->id(r.pos);
}
std::string_view NodeLookup::kind(NodeRef r) const {
  return r.table == NodeRef::kRead ? std::string_view(read_[r.pos].kind) : std::string_view(kinds_[r.table]);
}
// Gives "" both for a node without a string name and for one named ""; ask name_is_string where
// the difference matters.
std::string_view NodeLookup::name(NodeRef r) const {
  if (r.table == NodeRef::kRead) return read_[r.pos].name ? std::string_view(*read_[r.pos].name) : std::string_view();
  return (*tables_[r.table])->name(r.pos);
}
bool NodeLookup::name_is_string(NodeRef r) const {
  return r.table == NodeRef::kRead ? read_[r.pos].name.has_value() : (*tables_[r.table])->name_is_string(r.pos);
}
std::string_view NodeLookup::file(NodeRef r) const {
  return r.table == NodeRef::kRead ? std::string_view(read_[r.pos].file) : (*tables_[r.table])->file(r.pos);
}
std::uint64_t NodeLookup::line(NodeRef r) const {
  return r.table == NodeRef::kRead ? read_[r.pos].line : (*tables_[r.table])->line(r.pos);
}

// ---- edges -----------------------------------------------------------------

namespace {

// All edges share one targets vector and each holds a half-open range of it. A first edge with 2
// targets and a second with 3 have the ranges 0 to 2 and 2 to 5.
struct EdgeList {
  struct Edge {
    std::int64_t rowid;
    NodeId source;
    std::uint32_t begin, end;  // into targets
    std::string cite_key;      // cites edges only
  };
  std::vector<Edge> edges;
  std::vector<NodeId> targets;
};

// The edges of `kind` under the workspace as edges_by_kind reads them (their
// attributes checked as it parses them), or its error.
std::expected<EdgeList, IndexerError> edge_list(const CodeIndexStore& store, std::string_view kind, bool cite_keys) {
  EdgeList out;
  AttrsReader reader;
  bool attrs_read = true;
  const auto k = valid_kind(kind);
  auto db = store.store();
  if (!db) return std::unexpected(IndexerError::substrate(std::move(db.error())));
  auto visited = (*db)->visit_edge_texts_by_kind(store.workspace_id, k, [&](const HypergraphStore::EdgeText& e) {
    std::string key;
    // The text "{}" is known to read and is passed without parsing; with cite_keys every text is
    // parsed.
    if (e.attrs != "{}" || cite_keys) {
      if (!reader.read(e.attrs)) return attrs_read = false;
      if (cite_keys)
        if (auto v = reader.string_member("cite_key")) key = std::string(*v);
    }
    // Taken before the insert, so the range starts at this edge's first target; an edge without
    // targets gets an empty range.
    const auto begin = static_cast<std::uint32_t>(out.targets.size());
    out.targets.insert(out.targets.end(), e.targets.begin(), e.targets.end());
    out.edges.push_back({e.rowid, e.source, begin, static_cast<std::uint32_t>(out.targets.size()), std::move(key)});
    return true;
  });
  if (!visited) return std::unexpected(IndexerError::substrate(std::move(visited.error())));
  // The second read is made for its error, which is the one callers of edges_by_kind would see. If
  // it succeeds, the text refused a moment ago is gone, so the list gathered so far describes an
  // older state and is given up.
  if (!attrs_read) {
    auto edges = (*db)->edges_by_kind(store.workspace_id, k);
    if (!edges) return std::unexpected(IndexerError::substrate(std::move(edges.error())));
    return std::unexpected(IndexerError::substrate(
        hypergraph_core::HypergraphError::storage("edges of kind " + k.str() + " changed while they were read")));
  }
  return out;
}

}  // namespace

// Scans the edge rows, then the target rows, each in parallel parts, and joins them in memory by
// edge id. It gives nothing when the store does not open or a scan fails. Rows that do not read do
// not stop it: exact turns false when a wanted edge or one of its targets is affected, and
// all_read when any visited row is, so callers choose how strict to be.
std::optional<EdgeLinks> read_edge_links(const CodeIndexStore& store, std::span<const std::string_view> kinds,
                                         bool any_workspace, bool every_row) {
  // Opens its own connection, so it can run in another thread while the caller reads through the
  // store's.
  auto db = HypergraphStore::open(store.store_path);
  if (!db) return std::nullopt;
  EdgeLinks out;
  struct EdgePart {
    std::vector<EdgeLinks::Edge> edges;
    AttrsReader reader;
    bool exact = true, all_read = true;
  };
  std::vector<EdgePart> edge_parts(kScanParts);
  const std::string ws = ws_key(store);
  // With every_row the filter and the workspace stay empty: rows of other kinds and workspaces are
  // visited too, because all_read has to speak for them as well.
  std::vector<hypergraph_core::SchemaKind> filter;
  if (!every_row)
    for (auto k : kinds) filter.push_back(valid_kind(k));
  std::optional<hypergraph_core::WorkspaceId> in_workspace;
  if (!every_row && !any_workspace) in_workspace = store.workspace_id;
  // A read of some rows only says nothing of the others.
  if (!every_row) out.all_read = false;
  auto edges_read = db->visit_edge_rows(
      in_workspace, filter, kScanParts, [&](std::size_t part, const HypergraphStore::EdgeRowText& e) {
        EdgePart& p = edge_parts[part];
        // The position of the row's kind in kinds, or kinds.size() when it is not listed. It is
        // kept as the edge's kind, which edge_list_of compares with.
        std::uint32_t k = 0;
        while (k < kinds.size() && kinds[k] != e.kind) ++k;
        const bool wanted = k < kinds.size() && (any_workspace || e.workspace == ws);
        bool reads = e.converts && (e.attrs == "{}" || p.reader.read(e.attrs));
        // An id not in its own form counts as unread: the join goes by value and would link target
        // rows that a match by text would not.
        if (reads && !is_canonical(e.id, e.id_value)) reads = false;
        if (!reads) {
          p.all_read = false;
          if (wanted) p.exact = false;
          return true;
        }
        // The two zeros are the target range, which is filled in only after the targets are
        // sorted.
        if (wanted)
          p.edges.push_back({e.rowid, e.id_value, e.source_id, k, 0, 0, is_canonical(e.source, e.source_id.value())});
        return true;
      });
  if (!edges_read) return std::nullopt;
  std::size_t total = 0;
  for (const auto& p : edge_parts) total += p.edges.size();
  out.edges.reserve(total);
  for (auto& p : edge_parts) {
    out.exact = out.exact && p.exact;
    out.all_read = out.all_read && p.all_read;
    out.edges.insert(out.edges.end(), p.edges.begin(), p.edges.end());
    std::vector<EdgeLinks::Edge>().swap(p.edges);
  }
  // Maps an edge id to its position in out.edges. It must come after the merge, when positions are
  // final; the target scan's parts then only read it.
  IdSlots by_id(out.edges.size());
  for (std::uint32_t i = 0; i < out.edges.size(); ++i) by_id.add(out.edges[i].id, i);

  // Carries the edge and the target's index along, because the parts' rows must be put in order
  // after the scan.
  struct Link {
    std::uint32_t edge;
    std::int64_t index;
    EdgeLinks::Target target;
  };
  struct TargetPart {
    std::vector<Link> links;
    bool exact = true, all_read = true;
  };
  std::vector<TargetPart> target_parts(kScanParts);
  auto targets_read =
      db->visit_edge_target_rows(kScanParts, [&](std::size_t part, const HypergraphStore::EdgeTargetRowText& t) {
        TargetPart& p = target_parts[part];
        // A target row reads only when it has both an id and an index and the id parses.
        auto read_target = [&]() -> std::optional<NodeId> {
          if (!t.target_id || !t.target_index) return std::nullopt;
          if (auto id = NodeId::parse(*t.target_id)) return *id;
          return std::nullopt;
        };
        // Only a row whose edge id text is an edge's own form joins it.
        auto edge_id = velmora::common::ulid_parse(t.edge_id);
        const auto edge = edge_id ? by_id.find(edge_id->value) : std::nullopt;
        if (!edge || !is_canonical(t.edge_id, edge_id->value)) {
          // The row's edge was not collected. In a filtered read that is normal, as the edge may
          // be of another kind, so the row counts against all_read only when every row was asked
          // for.
          if (every_row && !read_target()) p.all_read = false;
          return true;
        }
        const auto target = read_target();
        // A collected edge with an unreadable target has a list with a gap, so neither flag can
        // hold.
        if (!target) {
          p.all_read = false;
          p.exact = false;
          return true;
        }
        p.links.push_back({*edge, *t.target_index, {*target, is_canonical(*t.target_id, target->value())}});
        return true;
      });
  if (!targets_read) return std::nullopt;
  std::vector<Link> links;
  for (auto& p : target_parts) {
    out.exact = out.exact && p.exact;
    out.all_read = out.all_read && p.all_read;
    links.insert(links.end(), p.links.begin(), p.links.end());
    std::vector<Link>().swap(p.links);
  }
  std::sort(links.begin(), links.end(),
            [](const Link& a, const Link& b) { return a.edge != b.edge ? a.edge < b.edge : a.index < b.index; });
  out.targets.reserve(links.size());
  // One cursor suffices as links and edges are both in edge order. Links of edges 0, 0 and 2 give
  // the ranges 0 to 2, 2 to 2 and 2 to 3; edge 1 has no targets.
  std::size_t l = 0;
  for (std::uint32_t i = 0; i < out.edges.size(); ++i) {
    out.edges[i].begin = static_cast<std::uint32_t>(out.targets.size());
    for (; l < links.size() && links[l].edge == i; ++l) out.targets.push_back(links[l].target);
    out.edges[i].end = static_cast<std::uint32_t>(out.targets.size());
  }
  return out;
}

namespace {

// The edges of `kind` under the workspace as edges_by_kind gives them, from
// the links when they hold it exactly.
std::optional<EdgeList> edge_list_of(const EdgeLinks& links, std::uint32_t kind) {
  // Without exact links an edge or target may be absent, so the caller is sent to edge_list, which
  // reads the kind itself and gives its error.
  if (!links.exact) return std::nullopt;
  EdgeList out;
  for (const auto& e : links.edges) {
    if (e.kind != kind) continue;
    const auto begin = static_cast<std::uint32_t>(out.targets.size());
    for (std::uint32_t t = e.begin; t < e.end; ++t) out.targets.push_back(links.targets[t].id);
    out.edges.push_back({e.rowid, e.source, begin, static_cast<std::uint32_t>(out.targets.size()), {}});
  }
  return out;
}

}  // namespace

// ---- impls -----------------------------------------------------------------

std::shared_ptr<const ImplRows> impl_rows(const CodeIndexStore& store) {
  // Builds pairs of impl and target from two edge kinds that run in opposite directions: impls_for
  // has the impl as its source, has_impl has it among its targets. An impl reached both ways gives
  // one row, as push drops a pair whose impl id and target name it has seen. The rows are sorted
  // by target name, then by impl name.
  return store.tables->part<ImplRows>(
      "impls " + ws_key(store),
      [&]() -> ImplRows {
        // The id index serves the build only.
        auto built = [&]() -> ImplRows {
          ImplRows out;
          // The edges are read beside the node tables, on a connection of
          // their own; when the links do not give what edges_by_kind gives,
          // the edges are read kind by kind as it reads them.
          static constexpr std::string_view kEdgeKinds[] = {"velmora.code.impls_for", "velmora.code.has_impl"};
          auto reading =
              std::async(std::launch::async, [&] { return read_edge_links(store, kEdgeKinds, false, false); });
          out.lookup.emplace(store, kImplKinds);
          // Waits for the scan. An empty result is no error yet: read_kind then reads each kind by
          // itself.
          const auto links = reading.get();
          NodeLookup& lookup = *out.lookup;
          std::vector<ImplRows::Row> collected;
          // The impl's id (as its text is written) and the target's name.
          struct SeenHash {
            std::size_t operator()(const std::pair<u128, std::string_view>& k) const noexcept {
              return U128Hash{}(k.first) ^ (std::hash<std::string_view>{}(k.second) * 0x9E3779B97F4A7C15ULL);
            }
          };
          std::unordered_set<std::pair<u128, std::string_view>, SeenHash> seen;
          // The key uses the target's name, not its id, so one impl linked to two targets of the
          // same name keeps only the first.
          auto push = [&](NodeRef impl, NodeRef target) {
            if (seen.insert({lookup.id_value(impl), lookup.name(target)}).second) collected.push_back({impl, target});
          };
          // Which lookups fail depends on the name asked for: leave them to
          // the exact reads, which meet them in their own order.
          auto find = [&](NodeId id) -> std::optional<NodeRef> {
            auto found = lookup.find(store, id);
            if (!found) {
              out.exact_only = true;
              return std::nullopt;
            }
            return *found;
          };

          auto read_kind = [&](std::uint32_t k) -> std::expected<EdgeList, IndexerError> {
            if (links)
              if (auto list = edge_list_of(*links, k)) return std::move(*list);
            return edge_list(store, kEdgeKinds[k], false);
          };
          auto impls_for = read_kind(0);
          if (!impls_for) {
            out.error = std::move(impls_for.error());
            return out;
          }
          // An edge end that the store does not have gives no row. When exact_only is set the
          // function returns with rows empty, since collected is handed over only at the end.
          for (const auto& e : impls_for->edges) {
            for (std::uint32_t t = e.begin; t < e.end; ++t) {
              auto target = find(impls_for->targets[t]);
              if (out.exact_only) return out;
              if (!target) continue;
              auto impl = find(e.source);
              if (out.exact_only) return out;
              if (impl) push(*impl, *target);
            }
          }
          auto has_impl = read_kind(1);
          if (!has_impl) {
            out.error = std::move(has_impl.error());
            return out;
          }
          // Runs after all impls_for edges, so for a pair met by both kinds the row of impls_for
          // stays.
          for (const auto& e : has_impl->edges) {
            auto owner = find(e.source);
            if (out.exact_only) return out;
            if (!owner) continue;
            for (std::uint32_t t = e.begin; t < e.end; ++t) {
              auto impl = find(has_impl->targets[t]);
              if (out.exact_only) return out;
              if (impl) push(*impl, *owner);
            }
          }
          // An impl without a string name sorts as "(impl)", which puts it before names that start
          // with a letter.
          auto impl_name = [&](NodeRef r) {
            return lookup.name_is_string(r) ? lookup.name(r) : std::string_view("(impl)");
          };
          std::stable_sort(collected.begin(), collected.end(), [&](const ImplRows::Row& a, const ImplRows::Row& b) {
            const auto ta = lookup.name(a.target), tb = lookup.name(b.target);
            if (ta != tb) return ta < tb;
            return impl_name(a.impl) < impl_name(b.impl);
          });
          out.rows = std::move(collected);
          return out;
        }();
        // The rows refer into the lookup, so it is kept with them; the index is not counted by
        // bytes() and would be held unseen.
        if (built.lookup) built.lookup->drop_index();
        return built;
      },
      keep_unless_error<ImplRows>);
}

// ---- references ------------------------------------------------------------

std::shared_ptr<const ReferenceRows> reference_rows(const CodeIndexStore& store) {
  // Turns the references edges around: for each target node, the group of nodes that refer to it.
  // Edges become target and edge pairs, are sorted so each target's pairs are adjacent, and are
  // then resolved to nodes through the lookup. It sets exact_only wherever this join could differ
  // from reading edges target by target.
  return store.tables->part<ReferenceRows>(
      "references " + ws_key(store),
      [&]() -> ReferenceRows {
        // The id index serves the build only.
        auto built = [&]() -> ReferenceRows {
          ReferenceRows out;
          // Every references edge of the store with its targets, read beside
          // the node tables on a connection of its own.
          static constexpr std::string_view kEdgeKinds[] = {"velmora.code.references"};
          // any_workspace is true, so edges stored under other workspaces count as references too.
          auto reading = std::async(std::launch::async, [&] { return read_edge_links(store, kEdgeKinds, true, true); });
          out.lookup.emplace(store, CODE_NODE_KINDS);
          auto links = reading.get();
          NodeLookup& lookup = *out.lookup;
          // Every kind is read before any edge, as the targets are.
          for (const auto& t : lookup.tables()) {
            if (!*t) {
              out.error = IndexerError::substrate(t->error());
              return out;
            }
            // A node whose stored id is not its id's own form is a target the
            // tables cannot find by id.
            if (!(*t)->all_canonical()) {
              out.exact_only = true;
              return out;
            }
          }
          struct Incoming {
            u128 target, edge;
            NodeId source;
          };
          // edges_to finds the edges into a node by the node id's own form, and
          // an edge by the text of its id: the join by id values gives what it
          // gives only when every edge and target row reads and every edge id
          // is in its own form (what all_read tells).
          if (!links || !links->all_read) {
            out.exact_only = true;
            return out;
          }
          std::vector<Incoming> incoming;
          incoming.reserve(links->targets.size());
          for (const auto& e : links->edges)
            for (std::uint32_t t = e.begin; t < e.end; ++t)
              if (links->targets[t].canonical) incoming.push_back({links->targets[t].id.value(), e.id, e.source});
          // Frees the links, which have been copied into incoming, before the sort and the node
          // reads.
          links.reset();
          // Puts equal pairs side by side, which unique below needs, and each target's edges in id
          // order.
          std::sort(incoming.begin(), incoming.end(), [](const Incoming& a, const Incoming& b) {
            return a.target != b.target ? a.target < b.target : a.edge < b.edge;
          });
          // An edge listing a target twice is one of its edges.
          incoming.erase(std::unique(incoming.begin(), incoming.end(),
                                     [](const Incoming& a, const Incoming& b) {
                                       return a.target == b.target && a.edge == b.edge;
                                     }),
                         incoming.end());
          // The targets in reading order: kind by kind, each table's order.
          struct Span {
            NodeRef target;
            std::size_t from, to;
          };
          std::vector<Span> spans;
          // Takes one run of equal targets at a time: the targets A, A, B give the runs 0 to 2 and
          // 2 to 3. A target found in no table is dropped with its run, as only nodes of the
          // listed kinds get a group.
          for (std::size_t i = 0; i < incoming.size();) {
            std::size_t j = i;
            while (j < incoming.size() && incoming[j].target == incoming[i].target) ++j;
            if (auto target = lookup.in_tables(incoming[i].target)) spans.push_back({*target, i, j});
            i = j;
          }
          std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
            return a.target.table != b.target.table ? a.target.table < b.target.table : a.target.pos < b.target.pos;
          });
          for (const Span& s : spans) {
            const auto begin = static_cast<std::uint32_t>(out.rows.size());
            for (std::size_t k = s.from; k < s.to; ++k) {
              // A source may lie outside the tables and is then read from the store. On a failure
              // some rows and groups are already in out, so exact_only must be checked before they
              // are used.
              auto source = lookup.find(store, incoming[k].source);
              if (!source) {
                out.exact_only = true;
                return out;
              }
              if (*source) out.rows.push_back({**source});
            }
            // A target whose sources are all absent from the store gets no group, so each group
            // has at least one row.
            if (out.rows.size() > begin)
              out.groups.push_back({s.target, begin, static_cast<std::uint32_t>(out.rows.size())});
          }
          return out;
        }();
        if (built.lookup) built.lookup->drop_index();
        return built;
      },
      keep_unless_error<ReferenceRows>);
}

// ---- cites -----------------------------------------------------------------

std::shared_ptr<const CiteRows> cite_rows(const CodeIndexStore& store) {
  return store.tables->part<CiteRows>(
      "cites " + ws_key(store),
      [&]() -> CiteRows {
        CiteRows out;
        // Few edges: their sources are read by id, no table of every node.
        out.lookup.emplace(store, std::span<const std::string_view>());
        // The true asks for the cite keys; an edge without a string cite_key gives "".
        auto edges = edge_list(store, "velmora.code.cites", true);
        if (!edges) {
          out.error = std::move(edges.error());
          return out;
        }
        std::vector<NodeId> sources;
        for (const auto& e : edges->edges) sources.push_back(e.source);
        // Reads all sources in one query; the loop below then finds them in memory. If it fails,
        // the same loop reads them singly and meets the error.
        out.lookup->prefetch(store, sources);
        // Every edge's source is read whatever the name asked for, so the
        // first failing read is every call's answer.
        for (auto& e : edges->edges) {
          auto source = out.lookup->find(store, e.source);
          if (!source) {
            out.error = std::move(source.error());
            return out;
          }
          // Rows keep the order of the edges. An edge whose source is absent gives no row.
          if (*source) out.rows.push_back({**source, std::move(e.cite_key)});
        }
        return out;
      },
      keep_unless_error<CiteRows>);
}

// ---- counts ----------------------------------------------------------------

std::shared_ptr<const KindCounts> kind_counts(const CodeIndexStore& store) {
  // Counts nodes and edges by kind at the same time and derives the totals from these counts. Each
  // of the four results carries its own error, so a failed edge count leaves the node counts
  // usable.
  return store.tables->part<KindCounts>(
      "counts " + ws_key(store),
      [&]() -> KindCounts {
        // Turns a store result into one with an IndexerError, leaving the value as it is.
        auto wrap = [](auto r) -> std::expected<typename decltype(r)::value_type, IndexerError> {
          if (!r) return std::unexpected(IndexerError::substrate(std::move(r.error())));
          return std::move(*r);
        };
        auto db = store.store();
        if (!db) {
          // Without a store all four results carry the same error.
          const auto failed = IndexerError::substrate(std::move(db.error()));
          return KindCounts{std::unexpected(failed), std::unexpected(failed), std::unexpected(failed),
                            std::unexpected(failed)};
        }
        const HypergraphStore& s = **db;
        // The edges counted beside the nodes, on a connection of their own
        // (the call's when that will not open).
        auto edges = std::async(std::launch::async, [&] {
          // The task uses s by reference when its own connection fails; that holds because
          // edges.get() below waits for it before db goes out of scope.
          auto own = HypergraphStore::open(store.store_path);
          return wrap(own ? own->count_edges_by_kind(store.workspace_id) : s.count_edges_by_kind(store.workspace_id));
        });
        auto nodes = wrap(s.count_nodes_by_kind(store.workspace_id));
        // The nodes were counted in this thread while the edges ran beside it. The two zeros are
        // replaced below.
        KindCounts c{std::move(nodes), edges.get(), 0, 0};
        // The totals are the sums of the kinds' counts: two passes, not four.
        auto total = [](const auto& by_kind) -> std::expected<std::uint64_t, IndexerError> {
          // A failed count passes its error on to its total, so no total of 0 is given for kinds
          // that were not counted.
          if (!by_kind) return std::unexpected(by_kind.error());
          std::uint64_t n = 0;
          for (const auto& [kind, count] : *by_kind) n += count;
          return n;
        };
        c.total_nodes = total(c.nodes);
        c.total_edges = total(c.edges);
        return c;
      },
      keep_counts);
}

}  // namespace velmora::rust_indexer::internal
