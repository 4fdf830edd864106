#include "velmora_rust_indexer/queries.hpp"

#include <algorithm>

#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_rust_indexer/code_kinds.hpp"
#include "velmora_common/json_out.hpp"

namespace velmora::rust_indexer {

using hypergraph_core::Edge;
using hypergraph_core::Node;
using common::JsonOut;

namespace {

template <class T>
std::expected<T, IndexerError> from_store(std::expected<T, hypergraph_core::HypergraphError> r) {
  if (!r) return std::unexpected(IndexerError::substrate(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::vector<Node>, IndexerError> nodes_of(const CodeIndexStore& s, std::string_view kind_text) {
  auto kind = parse_code_kind(kind_text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return from_store(s.store.nodes_by_kind(s.workspace_id, *kind));
}

std::expected<std::vector<Edge>, IndexerError> edges_of(const CodeIndexStore& s, std::string_view kind_text) {
  auto kind = parse_code_kind(kind_text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return from_store(s.store.edges_by_kind(s.workspace_id, *kind));
}

std::expected<std::optional<Node>, IndexerError> node_by_id(const CodeIndexStore& s, hypergraph_core::NodeId id) {
  return from_store(s.store.get_node(id));
}

// Opens the workspace's index and runs `query` on it.
template <class Query>
auto on_index(std::string_view workspace_root, Query query) -> decltype(query(std::declval<const CodeIndexStore&>())) {
  auto store = open_code_index_store(workspace_root);
  if (!store) return std::unexpected(std::move(store.error()));
  return query(*store);
}

}  // namespace

// ---- symbols -------------------------------------------------------------

std::expected<std::vector<SymbolHit>, IndexerError> find_code_symbols(const CodeIndexStore& store,
                                                                      std::string_view query,
                                                                      const std::optional<std::string>& kind) {
  std::vector<std::string> kinds;
  if (kind) {
    kinds.push_back(normalize_code_kind(*kind));
  } else {
    kinds.assign(DEFAULT_SYMBOL_KINDS.begin(), DEFAULT_SYMBOL_KINDS.end());
  }
  std::vector<SymbolHit> hits;
  for (const auto& k : kinds) {
    auto nodes = nodes_of(store, k);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    for (const auto& node : *nodes) {
      std::string name = code_node_name(node.attrs);
      if (!code_name_matches(name, query)) continue;
      auto loc = read_code_location(node.attrs);
      hits.push_back({node.id.to_string(), node.kind.str(), std::move(name), std::move(loc.file), loc.line});
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const SymbolHit& a, const SymbolHit& b) {
    return std::tie(a.name, a.kind) < std::tie(b.name, b.kind);
  });
  return hits;
}

JsonText symbol_hits_to_json(const std::vector<SymbolHit>& rows) {
  JsonOut out;
  out.begin_array();
  for (const auto& r : rows) {
    out.begin_object();
    out.key("id").str(r.id).key("kind").str(r.kind).key("name").str(r.name);
    out.key("file").str(r.file).key("line").uint(r.line);
    out.end_object();
  }
  out.end_array();
  return std::move(out).finish();
}

// ---- impls ---------------------------------------------------------------

void push_impl_hit(std::set<std::pair<std::string, std::string>>& seen, const Node& impl,
                   const std::string& target_name, std::vector<ImplHit>& rows) {
  std::string id = impl.id.to_string();
  if (!seen.emplace(id, target_name).second) return;
  std::string impl_name = "(impl)";
  if (impl.attrs.is_object()) {
    if (auto it = impl.attrs.find("name"); it != impl.attrs.end() && it->is_string()) impl_name = it->get<std::string>();
  }
  auto loc = read_code_location(impl.attrs);
  rows.push_back({std::move(id), std::move(impl_name), std::move(loc.file), loc.line, target_name});
}

std::expected<std::vector<ImplHit>, IndexerError> find_code_impls(const CodeIndexStore& store,
                                                                  std::string_view target) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<ImplHit> rows;

  auto impls_for = edges_of(store, "velmora.code.impls_for");
  if (!impls_for) return std::unexpected(std::move(impls_for.error()));
  for (const auto& edge : *impls_for) {
    for (const auto& target_id : edge.targets) {
      auto target_node = node_by_id(store, target_id);
      if (!target_node) return std::unexpected(std::move(target_node.error()));
      if (!*target_node) continue;
      std::string target_name = code_node_name((*target_node)->attrs);
      if (!code_name_matches(target_name, target)) continue;
      auto impl = node_by_id(store, edge.source);
      if (!impl) return std::unexpected(std::move(impl.error()));
      if (!*impl) continue;
      push_impl_hit(seen, **impl, target_name, rows);
    }
  }

  auto has_impl = edges_of(store, "velmora.code.has_impl");
  if (!has_impl) return std::unexpected(std::move(has_impl.error()));
  for (const auto& edge : *has_impl) {
    auto owner = node_by_id(store, edge.source);
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (!*owner) continue;
    std::string owner_name = code_node_name((*owner)->attrs);
    if (!code_name_matches(owner_name, target)) continue;
    for (const auto& impl_id : edge.targets) {
      auto impl = node_by_id(store, impl_id);
      if (!impl) return std::unexpected(std::move(impl.error()));
      if (!*impl) continue;
      push_impl_hit(seen, **impl, owner_name, rows);
    }
  }

  std::stable_sort(rows.begin(), rows.end(), [](const ImplHit& a, const ImplHit& b) {
    return std::tie(a.target_name, a.impl_name) < std::tie(b.target_name, b.impl_name);
  });
  return rows;
}

JsonText impl_hits_to_json(const std::vector<ImplHit>& rows) {
  JsonOut out;
  out.begin_array();
  for (const auto& r : rows) {
    out.begin_object();
    out.key("impl_id").str(r.impl_id).key("impl_name").str(r.impl_name);
    out.key("impl_file").str(r.impl_file).key("impl_line").uint(r.impl_line);
    out.key("target_name").str(r.target_name);
    out.end_object();
  }
  out.end_array();
  return std::move(out).finish();
}

// ---- references ----------------------------------------------------------

std::expected<std::vector<ReferenceHit>, IndexerError> find_code_references(const CodeIndexStore& store,
                                                                            std::string_view target) {
  std::vector<Node> targets;
  for (auto kind : CODE_NODE_KINDS) {
    auto nodes = nodes_of(store, kind);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    for (auto& node : *nodes)
      if (code_name_matches(code_node_name(node.attrs), target)) targets.push_back(std::move(node));
  }

  std::vector<ReferenceHit> rows;
  for (const auto& target_node : targets) {
    const std::string target_name = code_node_name(target_node.attrs);
    auto edges = from_store(store.store.edges_to(target_node.id));
    if (!edges) return std::unexpected(std::move(edges.error()));
    for (const auto& edge : *edges) {
      if (edge.kind.str() != "velmora.code.references") continue;
      auto source = node_by_id(store, edge.source);
      if (!source) return std::unexpected(std::move(source.error()));
      if (!*source) continue;
      const Node& s = **source;
      auto loc = read_code_location(s.attrs);
      ReferenceHit hit{s.id.to_string(), code_node_name(s.attrs), s.kind.str(), std::move(loc.file), loc.line,
                       target_name};
      // Only runs of the same pair collapse; the same pair further apart stays.
      if (!rows.empty() && rows.back().referencing_id == hit.referencing_id &&
          rows.back().target_name == hit.target_name)
        continue;
      rows.push_back(std::move(hit));
    }
  }

  std::stable_sort(rows.begin(), rows.end(), [](const ReferenceHit& a, const ReferenceHit& b) {
    return std::tie(a.target_name, a.referencing_name) < std::tie(b.target_name, b.referencing_name);
  });
  return rows;
}

JsonText reference_hits_to_json(const std::vector<ReferenceHit>& rows) {
  JsonOut out;
  out.begin_array();
  for (const auto& r : rows) {
    out.begin_object();
    out.key("referencing_id").str(r.referencing_id).key("referencing_name").str(r.referencing_name);
    out.key("referencing_kind").str(r.referencing_kind).key("referencing_file").str(r.referencing_file);
    out.key("referencing_line").uint(r.referencing_line).key("target_name").str(r.target_name);
    out.end_object();
  }
  out.end_array();
  return std::move(out).finish();
}

// ---- cites ---------------------------------------------------------------

std::expected<std::vector<CiteHit>, IndexerError> find_code_cites(const CodeIndexStore& store,
                                                                  std::string_view target) {
  auto edges = edges_of(store, "velmora.code.cites");
  if (!edges) return std::unexpected(std::move(edges.error()));
  std::vector<CiteHit> rows;
  for (const auto& edge : *edges) {
    auto source = node_by_id(store, edge.source);
    if (!source) return std::unexpected(std::move(source.error()));
    if (!*source) continue;
    const Node& s = **source;
    std::string name = code_node_name(s.attrs);
    if (!code_name_matches(name, target)) continue;
    std::string key;
    if (edge.attrs.is_object()) {
      if (auto it = edge.attrs.find("cite_key"); it != edge.attrs.end() && it->is_string()) key = it->get<std::string>();
    }
    auto loc = read_code_location(s.attrs);
    rows.push_back({std::move(key), std::move(name), s.kind.str(), std::move(loc.file), loc.line, false, std::nullopt});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const CiteHit& a, const CiteHit& b) {
    return std::tie(a.citing_name, a.cite_key) < std::tie(b.citing_name, b.cite_key);
  });
  return rows;
}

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

JsonText cite_hits_to_json(const std::vector<CiteHit>& rows) {
  JsonOut out;
  out.begin_array();
  for (const auto& r : rows) {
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
  out.end_array();
  return std::move(out).finish();
}

// ---- statistics and crates -----------------------------------------------

std::expected<RustStats, IndexerError> code_index_stats(const CodeIndexStore& store, std::string_view workspace_root) {
  RustStats stats;
  stats.workspace_root = std::string(workspace_root);
  auto nodes = from_store(store.store.count_nodes(store.workspace_id));
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto edges = from_store(store.store.count_edges(store.workspace_id));
  if (!edges) return std::unexpected(std::move(edges.error()));
  stats.total_nodes = *nodes;
  stats.total_edges = *edges;
  for (auto kind : CODE_NODE_KINDS) {
    auto rows = nodes_of(store, kind);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->empty()) stats.nodes_by_kind[std::string(kind)] = rows->size();
  }
  for (auto kind : CODE_EDGE_KINDS) {
    auto rows = edges_of(store, kind);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->empty()) stats.edges_by_kind[std::string(kind)] = rows->size();
  }
  stats.store_path = code_index_store_path(workspace_root).string();
  return stats;
}

JsonText rust_stats_to_json(const RustStats& s) {
  JsonOut out;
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
  return std::move(out).finish();
}

std::expected<std::vector<CrateRow>, IndexerError> list_code_crates(const CodeIndexStore& store) {
  auto nodes = nodes_of(store, "velmora.code.crate");
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto text_attr = [](const nlohmann::json& attrs, const char* name) {
    if (!attrs.is_object()) return std::string();
    auto it = attrs.find(name);
    return it != attrs.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<CrateRow> rows;
  rows.reserve(nodes->size());
  for (const auto& node : *nodes)
    rows.push_back({code_node_name(node.attrs), text_attr(node.attrs, "version"), text_attr(node.attrs, "manifest_path")});
  std::stable_sort(rows.begin(), rows.end(), [](const CrateRow& a, const CrateRow& b) { return a.name < b.name; });
  return rows;
}

JsonText crate_rows_to_json(const std::vector<CrateRow>& rows) {
  JsonOut out;
  out.begin_array();
  for (const auto& r : rows) {
    out.begin_object();
    out.key("name").str(r.name).key("version").str(r.version).key("manifest_path").str(r.manifest_path);
    out.end_object();
  }
  out.end_array();
  return std::move(out).finish();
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
  return on_index(workspace_root, [&](const CodeIndexStore& s) { return code_index_stats(s, workspace_root); });
}

std::expected<std::vector<CrateRow>, IndexerError> list_code_crates(std::string_view workspace_root) {
  return on_index(workspace_root, [](const CodeIndexStore& s) { return list_code_crates(s); });
}

}  // namespace velmora::rust_indexer
