/*
 * Answers the questions asked of a code index: symbols, impls, references, citations, counts and
 * crates. The overloads that take a workspace root open the store through on_index and pass it to
 * the overload of the same name that takes a store. Those get tables from the internal builders or
 * the store's kept parts, test for a failed read first, filter by code_name_matches where a name
 * is asked for, and copy what matches into rows that own their text. The write_json overloads turn
 * one row, or the statistics, into one JSON object.
 */
#include "velmora_rust_indexer/queries.hpp"

#include <algorithm>
#include <limits>

#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/json_out.hpp"
#include "velmora_rust_indexer/code_kinds.hpp"
#include "velmora_rust_indexer/internal/code_parts.hpp"
#include "velmora_rust_indexer/internal/exact_queries.hpp"
#include "velmora_rust_indexer/internal/index_cache.hpp"

namespace velmora::rust_indexer {

using hypergraph_core::Node;
using common::JsonOut;

namespace {

std::expected<hypergraph_core::SchemaKind, IndexerError> checked_kind(std::string_view text) {
  return parse_code_kind(text);
}

// Opens the workspace's index and runs `query` on it.
template <class Query>
auto on_index(std::string_view workspace_root, Query query) -> decltype(query(std::declval<const CodeIndexStore&>())) {
  // The store lives only until the query returns, so a query must hand back results that own their
  // data, and its return type must accept an IndexerError as its error.
  auto store = open_code_index_store(workspace_root);
  if (!store) return std::unexpected(std::move(store.error()));
  return query(*store);
}

}  // namespace

// ---- symbols -------------------------------------------------------------

std::expected<std::vector<SymbolHit>, IndexerError> first_code_symbols(const CodeIndexStore& store,
                                                                       std::string_view query,
                                                                       const std::optional<std::string>& kind,
                                                                       std::size_t limit) {
  std::vector<std::string> kinds;
  if (kind) {
    kinds.push_back(normalize_code_kind(*kind));
  } else {
    kinds.assign(DEFAULT_SYMBOL_KINDS.begin(), DEFAULT_SYMBOL_KINDS.end());
  }
  // All kinds are checked before node_tables is called, and the first that does not parse gives
  // the error.
  for (const auto& k : kinds)
    if (auto checked = checked_kind(k); !checked) return std::unexpected(std::move(checked.error()));
  // Kind by kind, so the first kind that fails gives the error.
  const std::vector<std::string_view> views(kinds.begin(), kinds.end());
  const auto tables = internal::node_tables(store, views);
  std::size_t total = 0;
  for (const auto& table : tables) {
    if (!*table) return std::unexpected(IndexerError::substrate(table->error()));
    total += (**table).size();
  }
  // Copies one node into a hit. k indexes kinds as well as the tables, so both lists must have the
  // same order.
  auto hit = [&](const internal::NodeTable& t, std::uint32_t k, std::uint32_t pos) {
    return SymbolHit{hypergraph_core::NodeId::from_u128(t.id(pos)).to_string(), kinds[k], std::string(t.name(pos)),
                     std::string(t.file(pos)), t.line(pos)};
  };
  // The matches kind by kind in store order, then a stable sort on (name,
  // kind); when they are many, the kept order of every node filtered.
  struct Found {
    std::uint32_t kind, pos;
  };
  std::vector<Found> found;
  // The threshold is tested between tables, not within one. With 1000 nodes it is 250: when the
  // first table yields 300 matches, the second is not scanned. With 3 nodes it is 0, so one match
  // is already many.
  for (std::uint32_t k = 0; k < tables.size() && found.size() <= total / 4; ++k) {
    const internal::NodeTable& t = **tables[k];
    for (std::uint32_t i = 0; i < t.size(); ++i)
      if (code_name_matches(t.name(i), query)) found.push_back({k, i});
  }
  std::vector<SymbolHit> hits;
  // The same test as in the loop: a scan cut short cannot pass it, so an incomplete list is
  // dropped and the kept order answers instead. Passing means each table was scanned to its end.
  if (found.size() <= total / 4) {
    auto before = [&](const Found& a, const Found& b) {
      const auto na = (**tables[a.kind]).name(a.pos), nb = (**tables[b.kind]).name(b.pos);
      if (na != nb) return na < nb;
      return kinds[a.kind] < kinds[b.kind];
    };
    std::stable_sort(found.begin(), found.end(), before);
    for (const Found& f : found) {
      // The limit applies after the sort, so the hits are the first in answer order, and a limit
      // of 0 gives none.
      if (hits.size() >= limit) break;
      hits.push_back(hit(**tables[f.kind], f.kind, f.pos));
    }
    return hits;
  }
  // The entries come already sorted, so matching can end as soon as the limit is reached. e.table
  // is used as an index into kinds, which is why the order is asked for with that same list.
  auto order = internal::symbol_order(store, kinds);
  for (const auto& e : order->order) {
    if (hits.size() >= limit) break;
    const internal::NodeTable& t = **order->tables[e.table];
    if (code_name_matches(t.name(e.pos), query)) hits.push_back(hit(t, e.table, e.pos));
  }
  return hits;
}

std::expected<std::vector<SymbolHit>, IndexerError> find_code_symbols(const CodeIndexStore& store,
                                                                      std::string_view query,
                                                                      const std::optional<std::string>& kind) {
  return first_code_symbols(store, query, kind, std::numeric_limits<std::size_t>::max());
}

void write_json(JsonOut& out, const SymbolHit& r) {
  out.begin_object();
  out.key("id").str(r.id).key("kind").str(r.kind).key("name").str(r.name);
  out.key("file").str(r.file).key("line").uint(r.line);
  out.end_object();
}

// ---- impls ---------------------------------------------------------------

void push_impl_hit(std::set<std::pair<std::string, std::string>>& seen, const Node& impl,
                   const std::string& target_name, std::vector<ImplHit>& rows) {
  std::string id = impl.id.to_string();
  // The caller keeps `seen` across calls: an impl is added once per target name, so one impl with
  // targets A and B gives two rows and a second A gives none. emplace copies id here, which leaves
  // it whole for the move below.
  if (!seen.emplace(id, target_name).second) return;
  // Stays when the name is absent or not a string; an empty name is a string and replaces it.
  std::string impl_name = "(impl)";
  if (impl.attrs.is_object()) {
    if (auto it = impl.attrs.find("name"); it != impl.attrs.end() && it->is_string()) impl_name = it->get<std::string>();
  }
  auto loc = read_code_location(impl.attrs);
  rows.push_back({std::move(id), std::move(impl_name), std::move(loc.file), loc.line, target_name});
}

std::expected<std::vector<ImplHit>, IndexerError> find_code_impls(const CodeIndexStore& store,
                                                                  std::string_view target) {
  auto all = internal::impl_rows(store);
  // An error ends the call before rows or lookup are touched, and exact_only hands the whole
  // question to the exact query, so lookup is read on the remaining path alone.
  if (all->error) return std::unexpected(*all->error);
  if (all->exact_only) return internal::find_code_impls_exact(store, target);
  const internal::NodeLookup& lookup = *all->lookup;
  std::vector<ImplHit> rows;
  // The rows are in answer order already: keeping some keeps it.
  for (const auto& r : all->rows) {
    const std::string_view target_name = lookup.name(r.target);
    if (!code_name_matches(target_name, target)) continue;
    rows.push_back({lookup.id_text(r.impl),
                    lookup.name_is_string(r.impl) ? std::string(lookup.name(r.impl)) : std::string("(impl)"),
                    std::string(lookup.file(r.impl)), lookup.line(r.impl), std::string(target_name)});
  }
  return rows;
}

void write_json(JsonOut& out, const ImplHit& r) {
  out.begin_object();
  out.key("impl_id").str(r.impl_id).key("impl_name").str(r.impl_name);
  out.key("impl_file").str(r.impl_file).key("impl_line").uint(r.impl_line);
  out.key("target_name").str(r.target_name);
  out.end_object();
}

// ---- references ----------------------------------------------------------

std::expected<std::vector<ReferenceHit>, IndexerError> find_code_references(const CodeIndexStore& store,
                                                                            std::string_view target) {
  auto all = internal::reference_rows(store);
  if (all->error) return std::unexpected(*all->error);
  if (all->exact_only) return internal::find_code_references_exact(store, target);
  const internal::NodeLookup& lookup = *all->lookup;
  std::vector<ReferenceHit> rows;
  for (const auto& g : all->groups) {
    // A group is one target with its rows in [begin, end), so the name is matched once per group,
    // and begin equal to end adds nothing.
    const std::string_view target_name = lookup.name(g.target);
    if (!code_name_matches(target_name, target)) continue;
    for (std::uint32_t i = g.begin; i < g.end; ++i) {
      const internal::NodeRef s = all->rows[i].source;
      // Compared with the last row kept, by source id and target name: sources A, A, B, A of one
      // target give A, B, A. Two neighbouring groups whose targets share a name can collapse
      // across their border too.
      std::string id = lookup.id_text(s);
      // Only runs of the same pair collapse; the same pair further apart stays.
      if (!rows.empty() && rows.back().referencing_id == id && rows.back().target_name == target_name) continue;
      rows.push_back({std::move(id), std::string(lookup.name(s)), std::string(lookup.kind(s)), std::string(lookup.file(s)),
                      lookup.line(s), std::string(target_name)});
    }
  }
  // Sorted only after the collapse, since sorting could bring together equal pairs that were apart
  // and so change which ones collapse. Rows with equal names keep the order of the groups.
  std::stable_sort(rows.begin(), rows.end(), [](const ReferenceHit& a, const ReferenceHit& b) {
    return std::tie(a.target_name, a.referencing_name) < std::tie(b.target_name, b.referencing_name);
  });
  return rows;
}

void write_json(JsonOut& out, const ReferenceHit& r) {
  out.begin_object();
  out.key("referencing_id").str(r.referencing_id).key("referencing_name").str(r.referencing_name);
  out.key("referencing_kind").str(r.referencing_kind).key("referencing_file").str(r.referencing_file);
  out.key("referencing_line").uint(r.referencing_line).key("target_name").str(r.target_name);
  out.end_object();
}

// ---- cites ---------------------------------------------------------------

std::expected<std::vector<CiteHit>, IndexerError> find_code_cites(const CodeIndexStore& store,
                                                                  std::string_view target) {
  auto all = internal::cite_rows(store);
  if (all->error) return std::unexpected(*all->error);
  const internal::NodeLookup& lookup = *all->lookup;
  std::vector<CiteHit> rows;
  for (const auto& r : all->rows) {
    const std::string_view name = lookup.name(r.source);
    if (!code_name_matches(name, target)) continue;
    // Rows start unresolved and without a title; resolve_code_cites fills in these two fields for
    // callers that give a library.
    rows.push_back({r.cite_key, std::string(name), std::string(lookup.kind(r.source)), std::string(lookup.file(r.source)),
                    lookup.line(r.source), false, std::nullopt});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const CiteHit& a, const CiteHit& b) {
    return std::tie(a.citing_name, a.cite_key) < std::tie(b.citing_name, b.cite_key);
  });
  return rows;
}

// Fills in the rows in place without changing their number or order. The call fails only when the
// library does not open; a key with a separator or colon, such as a/b, and a key whose entry
// cannot be read leave their row as it came.
std::expected<void, cite::CiteError> resolve_code_cites(std::vector<CiteHit>& rows,
                                                       const std::filesystem::path& library_root) {
  auto library = cite::open_library(library_root);
  if (!library) return std::unexpected(std::move(library.error()));
  for (auto& row : rows) {
    // A key from the index never names a file outside entries/.
    if (row.cite_key.find_first_of("/\\:") != std::string::npos) continue;
    auto entry = cite::read_entry(*library, row.cite_key);
    if (!entry) continue;
    row.resolved = true;
    row.title = entry->metadata.title;
  }
  return {};
}

void write_json(JsonOut& out, const CiteHit& r) {
  out.begin_object();
  out.key("cite_key").str(r.cite_key);
  out.key("citing").begin_object();
  out.key("file").str(r.citing_file).key("kind").str(r.citing_kind);
  out.key("line").uint(r.citing_line).key("name").str(r.citing_name);
  out.end_object();
  out.key("resolved").boolean(r.resolved);
  out.key("title");
  if (r.title) out.str(*r.title); else out.null();
  out.end_object();
}

// ---- statistics and crates -----------------------------------------------

std::expected<RustStats, IndexerError> code_index_stats(const CodeIndexStore& store, std::string_view workspace_root) {
  auto counts = internal::kind_counts(store);
  // Each count can fail by itself; the four are tested before one is dereferenced, and the totals'
  // errors win when several failed.
  if (!counts->total_nodes) return std::unexpected(counts->total_nodes.error());
  if (!counts->total_edges) return std::unexpected(counts->total_edges.error());
  if (!counts->nodes) return std::unexpected(counts->nodes.error());
  if (!counts->edges) return std::unexpected(counts->edges.error());
  RustStats stats;
  stats.workspace_root = std::string(workspace_root);
  // These totals are not filtered, while the loops below skip kinds outside the vocabulary, so the
  // numbers by kind may add up to less than the total.
  stats.total_nodes = *counts->total_nodes;
  stats.total_edges = *counts->total_edges;
  // The numbers of rows of each kind of the vocabulary, as the database
  // counts them; kinds without rows are left out.
  for (const auto& [kind, n] : *counts->nodes)
    if (std::find(CODE_NODE_KINDS.begin(), CODE_NODE_KINDS.end(), kind) != CODE_NODE_KINDS.end())
      stats.nodes_by_kind[kind] = n;
  for (const auto& [kind, n] : *counts->edges)
    if (std::find(CODE_EDGE_KINDS.begin(), CODE_EDGE_KINDS.end(), kind) != CODE_EDGE_KINDS.end())
      stats.edges_by_kind[kind] = n;
  // Worked out from the argument, not from the store, so workspace_root must be the one the store
  // was opened for.
  stats.store_path = code_index_store_path(workspace_root).string();
  return stats;
}

void write_json(JsonOut& out, const RustStats& s) {
  out.begin_object();
  out.key("workspace_root").str(s.workspace_root).key("store_path").str(s.store_path);
  out.key("total_nodes").uint(s.total_nodes).key("total_edges").uint(s.total_edges);
  out.key("nodes_by_kind").begin_object();
  for (const auto& [kind, n] : s.nodes_by_kind) out.key(kind).uint(n);
  out.end_object();
  out.key("edges_by_kind").begin_object();
  for (const auto& [kind, n] : s.edges_by_kind) out.key(kind).uint(n);
  out.end_object();
  out.end_object();
}

namespace {

using CrateList = std::expected<std::vector<CrateRow>, IndexerError>;

// Builds the crate list that list_code_crates keeps. A failure on the way, be it the kind, the
// connection or the read, becomes the value of the list itself, so crates_bytes can see it and
// refuse to keep it.
CrateList read_crates(const CodeIndexStore& store) {
  auto kind = checked_kind("velmora.code.crate");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto db = store.store();
  if (!db) return std::unexpected(IndexerError::substrate(std::move(db.error())));
  auto nodes = (*db)->nodes_by_kind(store.workspace_id, *kind);
  if (!nodes) return std::unexpected(IndexerError::substrate(std::move(nodes.error())));
  std::vector<CrateRow> rows;
  rows.reserve(nodes->size());
  for (const auto& node : *nodes)
    rows.push_back({code_node_name(node.attrs), code_text_attr(node.attrs, "version"), code_text_attr(node.attrs, "manifest_path")});
  // Crates of the same name stay in the order nodes_by_kind gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const CrateRow& a, const CrateRow& b) { return a.name < b.name; });
  return rows;
}

// The bytes a list of crates holds, when it may be kept (a failed read is
// tried again by the next call).
std::optional<std::size_t> crates_bytes(const CrateList& list) {
  if (!list) return std::nullopt;
  // Capacity counts what is allocated rather than what is used. Short text that a string holds
  // inside itself is counted twice, so the sum is rough.
  std::size_t n = list->capacity() * sizeof(CrateRow);
  for (const auto& r : *list) n += r.name.capacity() + r.version.capacity() + r.manifest_path.capacity();
  return n;
}

}  // namespace

// part hands back a shared list that other calls may be reading, so the dereference copies it for
// the caller. Kept parts are cast back from void by key alone, so a key must stand for one type;
// the prefix and the workspace id keep this one apart.
std::expected<std::vector<CrateRow>, IndexerError> list_code_crates(const CodeIndexStore& store) {
  return *store.tables->part<CrateList>(
      "crates " + store.workspace_id.to_string(), [&] { return read_crates(store); }, crates_bytes);
}

void write_json(JsonOut& out, const CrateRow& r) {
  out.begin_object();
  out.key("name").str(r.name).key("version").str(r.version).key("manifest_path").str(r.manifest_path);
  out.end_object();
}

// ---- by workspace root ---------------------------------------------------

std::expected<std::vector<SymbolHit>, IndexerError> find_code_symbols(std::string_view workspace_root,
                                                                      std::string_view query,
                                                                      const std::optional<std::string>& kind) {
  return on_index(workspace_root, [&](const CodeIndexStore& s) { return find_code_symbols(s, query, kind); });
}

std::expected<std::vector<ImplHit>, IndexerError> find_code_impls(std::string_view workspace_root,
                                                                  std::string_view target) {
  return on_index(workspace_root, [&](const CodeIndexStore& s) { return find_code_impls(s, target); });
}

std::expected<std::vector<ReferenceHit>, IndexerError> find_code_references(std::string_view workspace_root,
                                                                            std::string_view target) {
  return on_index(workspace_root, [&](const CodeIndexStore& s) { return find_code_references(s, target); });
}

// Two steps with one error type: the index is queried and its store let go first, then the library
// is opened. When the library fails, the rows found are not returned either.
std::expected<std::vector<CiteHit>, CodeCitesError> find_code_cites(std::string_view workspace_root,
                                                                    std::string_view target,
                                                                    const std::filesystem::path& library_root) {
  auto rows = on_index(workspace_root, [&](const CodeIndexStore& s) { return find_code_cites(s, target); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto resolved = resolve_code_cites(*rows, library_root); !resolved)
    return std::unexpected(std::move(resolved.error()));
  return std::move(*rows);
}

std::expected<RustStats, IndexerError> code_index_stats(std::string_view workspace_root) {
  // The root is passed on beside the store so that the path in the statistics belongs to the index
  // just opened.
  return on_index(workspace_root, [&](const CodeIndexStore& s) { return code_index_stats(s, workspace_root); });
}

std::expected<std::vector<CrateRow>, IndexerError> list_code_crates(std::string_view workspace_root) {
  return on_index(workspace_root, [](const CodeIndexStore& s) { return list_code_crates(s); });
}

}  // namespace velmora::rust_indexer
