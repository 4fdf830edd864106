/*
 * Answers the impl, reference and document queries by reading nodes and edges straight from the
 * store, one read at a time, with no derived tables. Impl hits start from edges and look up the
 * nodes at their ends; reference hits start from matching nodes and follow the edges into them;
 * documents start from nodes and follow the edges out. A failed read ends the query with its error
 * and no rows, so the order of the reads decides which error a caller gets, whereas an id without
 * a node is skipped.
 */
#include "velmora_rust_indexer/internal/exact_queries.hpp"

#include <algorithm>
#include <set>

#include "velmora_rust_indexer/code_kinds.hpp"

namespace velmora::rust_indexer::internal {

using hypergraph_core::Edge;
using hypergraph_core::Node;

namespace {

// Wraps a store failure as a substrate error, so the reads here fail with one error type.
template <class T>
std::expected<T, IndexerError> from_store(std::expected<T, hypergraph_core::HypergraphError> r) {
  if (!r) return std::unexpected(IndexerError::substrate(std::move(r.error())));
  return std::move(*r);
}

// `read` of the call's connection, or the error that it would not open.
template <class Read>
auto with_store(const CodeIndexStore& s, Read read) -> decltype(from_store(read(std::declval<const hypergraph_core::HypergraphStore&>()))) {
  auto db = s.store();
  if (!db) return std::unexpected(IndexerError::substrate(std::move(db.error())));
  return from_store(read(**db));
}

// A kind text that does not parse gives the parser's own error, unwrapped, before the store is
// asked for.
std::expected<std::vector<Node>, IndexerError> nodes_of(const CodeIndexStore& s, std::string_view kind_text) {
  auto kind = parse_code_kind(kind_text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return with_store(s, [&](const auto& db) { return db.nodes_by_kind(s.workspace_id, *kind); });
}

std::expected<std::vector<Edge>, IndexerError> edges_of(const CodeIndexStore& s, std::string_view kind_text) {
  auto kind = parse_code_kind(kind_text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return with_store(s, [&](const auto& db) { return db.edges_by_kind(s.workspace_id, *kind); });
}

// Takes no workspace, unlike the reads by kind, so an edge may lead to a node of another
// workspace. An absent node is an empty optional, not an error.
std::expected<std::optional<Node>, IndexerError> node_by_id(const CodeIndexStore& s, hypergraph_core::NodeId id) {
  return with_store(s, [&](const auto& db) { return db.get_node(id); });
}

// The doc text of the first has_doc edge that has a first target present in
// the store; "" when there is none or its text is not a string.
std::expected<std::string, IndexerError> documentation_of(const CodeIndexStore& store, const Node& node) {
  auto edges = with_store(store, [&](const auto& db) { return db.edges_from(node.id); });
  if (!edges) return std::unexpected(std::move(edges.error()));
  for (const auto& edge : *edges) {
    if (edge.kind.str() != "velmora.code.has_doc" || edge.targets.empty()) continue;
    auto doc = node_by_id(store, edge.targets.front());
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!*doc) continue;
    // The first document found settles it: later edges are not tried, even when its text is empty.
    return code_text_attr((*doc)->attrs, "text");
  }
  return std::string();
}

}  // namespace

std::expected<std::vector<ImplHit>, IndexerError> find_code_impls_exact(const CodeIndexStore& store,
                                                                        std::string_view target) {
  // One set serves both passes below, so a pair met through both edge kinds can be recognised the
  // second time.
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
      // Tested before the impl is read, so a failing impl read matters only for a target that
      // matches.
      if (!code_name_matches(target_name, target)) continue;
      auto impl = node_by_id(store, edge.source);
      if (!impl) return std::unexpected(std::move(impl.error()));
      if (!*impl) continue;
      push_impl_hit(seen, **impl, target_name, rows);
    }
  }

  // These edges run the other way: the source is the implemented item and the targets are its
  // impls. The name is therefore tested once per edge, ahead of the loop over targets.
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

  // Stable, so rows equal in both names stay in the order the two passes added them.
  std::stable_sort(rows.begin(), rows.end(), [](const ImplHit& a, const ImplHit& b) {
    return std::tie(a.target_name, a.impl_name) < std::tie(b.target_name, b.impl_name);
  });
  return rows;
}

std::expected<std::vector<ReferenceHit>, IndexerError> find_code_references_exact(const CodeIndexStore& store,
                                                                                  std::string_view target) {
  // The matching nodes of all kinds are gathered before any edge is read, so a failing node read
  // of the last kind is reported ahead of any edge error.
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
    auto edges = with_store(store, [&](const auto& db) { return db.edges_to(target_node.id); });
    if (!edges) return std::unexpected(std::move(edges.error()));
    for (const auto& edge : *edges) {
      // The read gives edges into the node whatever their kind, so other kinds are dropped here,
      // before their sources are looked up.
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
      // Sources A, A, B, A of one target leave A, B, A. The test compares the target's name, not
      // its id, so a run can carry on from one target to the next of the same name.
      rows.push_back(std::move(hit));
    }
  }

  // Sorting has to follow the collapse: it can bring the two A rows of A, B, A together, and both
  // must stay.
  std::stable_sort(rows.begin(), rows.end(), [](const ReferenceHit& a, const ReferenceHit& b) {
    return std::tie(a.target_name, a.referencing_name) < std::tie(b.target_name, b.referencing_name);
  });
  return rows;
}

std::expected<std::vector<CodeDocument>, IndexerError> collect_code_documents_exact(const CodeIndexStore& store) {
  std::vector<CodeDocument> docs;
  for (auto kind_text : SEMANTIC_CODE_KINDS) {
    auto nodes = nodes_of(store, kind_text);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    for (const auto& node : *nodes) {
      std::string name = code_text_attr(node.attrs, "name");
      if (name.empty()) continue;
      std::string module_path;
      // "a::b::C" gives the module path "a::b"; a path without "::" leaves it empty.
      if (std::string canonical = code_text_attr(node.attrs, "canonical_path"); !canonical.empty()) {
        if (auto cut = canonical.rfind("::"); cut != std::string::npos) module_path = canonical.substr(0, cut);
      }
      bool has_signature = false;
      // The flag, not the emptiness of the text, decides whether the name stands in for the
      // signature.
      std::string signature = code_text_attr(node.attrs, "signature_summary", &has_signature);
      if (!has_signature) signature = name;
      auto doc = documentation_of(store, node);
      if (!doc) return std::unexpected(std::move(doc.error()));
      // Module path "a::b", signature "fn f()" and doc "Adds." give "a::b :: fn f()", a blank
      // line, then "Adds."; the separators stay even when the path or the doc is empty.
      docs.push_back(CodeDocument{node.id.to_string(), module_path + " :: " + signature + "\n\n" + *doc});
    }
  }
  return docs;
}

}  // namespace velmora::rust_indexer::internal
