#include "velmora_rust_indexer/code_symbols.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "velmora_common/kept_state.hpp"
#include "velmora_rust_indexer/internal/attrs_reader.hpp"
#include "velmora_rust_indexer/internal/code_parts.hpp"

namespace velmora::rust_indexer {

namespace {

using hypergraph_core::HypergraphError;
using hypergraph_core::u128;

// The symbols of one workspace of one store: for each node whose name is a
// string, the name's hash and the node's place, sorted by hash then place.
struct SymbolNames {
  std::vector<u128> ids;  // by place
  struct Key {
    std::uint64_t hash;
    std::uint32_t place;
  };
  std::vector<Key> keys;
};

std::uint64_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

std::expected<SymbolNames, HypergraphError> load_symbol_names(const hypergraph_core::HypergraphStore& store,
                                                             hypergraph_core::WorkspaceId workspace,
                                                             const hypergraph_core::SchemaKind& kind) {
  // The scan in parts read at once, each part's names kept apart and then
  // joined in part order.
  constexpr std::size_t kParts = 3;
  struct Part {
    SymbolNames names;
    internal::AttrsReader reader;
    bool read = true, canonical = true;
  };
  std::vector<Part> parts(kParts);
  const hypergraph_core::SchemaKind kinds[] = {kind};
  auto visited = store.visit_node_texts_of_kinds(
      workspace, kinds, kParts, [&](std::size_t part, std::size_t, const hypergraph_core::HypergraphStore::NodeText& n) {
        Part& p = parts[part];
        if (!p.reader.read(n.attrs)) return p.read = false;
        // The rows are read back by id, which finds only ids stored in their own form.
        if (!n.canonical_id) return p.canonical = false;
        const auto place = static_cast<std::uint32_t>(p.names.ids.size());
        p.names.ids.push_back(n.id.value());
        if (auto name = p.reader.string_member("name")) p.names.keys.push_back({name_hash(*name), place});
        return true;
      });
  SymbolNames out;
  bool read = true, canonical = true;
  for (auto& p : parts) {
    read = read && p.read;
    canonical = canonical && p.canonical;
    const auto base = static_cast<std::uint32_t>(out.ids.size());
    out.ids.insert(out.ids.end(), p.names.ids.begin(), p.names.ids.end());
    for (const auto& k : p.names.keys) out.keys.push_back({k.hash, k.place + base});
    p.names = SymbolNames();
  }
  // A row that does not read: the whole-kind read's error, which may be
  // another row's.
  if (!visited) read = false;
  if (!read || !canonical) {
    auto nodes = store.nodes_by_kind(workspace, kind);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    // Every row converts after all: keep them all as candidates of every
    // name, so the rows read back decide.
    out = SymbolNames();
    for (const auto& node : *nodes) out.ids.push_back(node.id.value());
  }
  std::sort(out.keys.begin(), out.keys.end(),
            [](const SymbolNames::Key& a, const SymbolNames::Key& b) {
              return a.hash != b.hash ? a.hash < b.hash : a.place < b.place;
            });
  return out;
}

// The names of the last stores read, each under its connection's change
// stamp taken before the read: another connection's commit moves
// data_version, this one's own writes its change count.
using SymbolKey = std::pair<std::uint64_t, u128>;  // the store's serial, the workspace
using KeptSymbols = common::Kept<SymbolKey, std::expected<SymbolNames, HypergraphError>, common::VersionStamp>;
KeptSymbols& kept_symbols() {
  static KeptSymbols kept{"code symbol names",
                          {.entries = 4, .bytes = std::size_t{256} << 20},
                          [](const std::expected<SymbolNames, HypergraphError>& n) {
                            return n ? n->ids.capacity() * sizeof(u128) + n->keys.capacity() * sizeof(SymbolNames::Key) : 0;
                          }};
  return kept;
}

nlohmann::json attr_or_null(const nlohmann::json& attrs, const char* key) {
  auto it = attrs.find(key);
  return it == attrs.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

std::optional<CodeSymbolRow> next_code_symbol_match(std::span<const hypergraph_core::Node> nodes,
                                                    std::size_t* cursor, std::string_view name) {
  while (*cursor < nodes.size()) {
    const auto& node = nodes[(*cursor)++];
    const auto& a = node.attrs;
    if (!a.is_object()) continue;
    auto it = a.find("name");
    if (it == a.end() || !it->is_string() || it->get_ref<const std::string&>() != name) continue;
    return CodeSymbolRow{node.id.to_string(),          attr_or_null(a, "symbol_id"), std::string(name),
                         attr_or_null(a, "lang"),      attr_or_null(a, "file"),      attr_or_null(a, "line"),
                         attr_or_null(a, "syntax_type"), attr_or_null(a, "tier")};
  }
  return std::nullopt;
}

std::vector<CodeSymbolRow> match_code_symbols(std::span<const hypergraph_core::Node> nodes, std::string_view name) {
  std::vector<CodeSymbolRow> rows;
  std::size_t cursor = 0;
  while (auto row = next_code_symbol_match(nodes, &cursor, name)) rows.push_back(std::move(*row));
  return rows;
}

std::expected<std::vector<CodeSymbolRow>, HypergraphError> find_code_symbol_rows(
    const hypergraph_core::HypergraphStore& store, hypergraph_core::WorkspaceId workspace, std::string_view name) {
  const auto kind = *hypergraph_core::SchemaKind::make(std::string(kCodeSymbolKind));
  auto changes = store.change_stamp();
  if (!changes) return std::unexpected(std::move(changes.error()));
  const common::VersionStamp stamp{&store, changes->data_version, changes->own_changes};
  const SymbolKey key{changes->store, workspace.value()};
  auto names = kept_symbols().find(key, stamp);
  if (!names) {
    names = std::make_shared<std::expected<SymbolNames, HypergraphError>>(load_symbol_names(store, workspace, kind));
    // A failed read is not kept: the next call reads again.
    if (*names) kept_symbols().keep(key, stamp, names);
  }
  if (!*names) return std::unexpected(names->error());
  const SymbolNames& table = **names;

  // The candidates' places, in store order.
  std::vector<std::uint32_t> places;
  if (table.keys.empty()) {
    for (std::uint32_t p = 0; p < table.ids.size(); ++p) places.push_back(p);
  } else {
    const std::uint64_t h = name_hash(name);
    auto [from, to] = std::equal_range(table.keys.begin(), table.keys.end(), SymbolNames::Key{h, 0},
                                       [](const SymbolNames::Key& a, const SymbolNames::Key& b) { return a.hash < b.hash; });
    for (auto it = from; it != to; ++it) places.push_back(it->place);
  }
  std::vector<hypergraph_core::NodeId> ids;
  ids.reserve(places.size());
  for (auto p : places) ids.push_back(hypergraph_core::NodeId::from_u128(table.ids[p]));
  auto nodes = store.nodes_by_ids(ids);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::unordered_map<u128, std::size_t, internal::U128Hash> at;
  for (std::size_t i = 0; i < nodes->size(); ++i) at.emplace((*nodes)[i].id.value(), i);
  std::vector<hypergraph_core::Node> ordered;
  ordered.reserve(nodes->size());
  for (auto p : places)
    if (auto it = at.find(table.ids[p]); it != at.end()) ordered.push_back(std::move((*nodes)[it->second]));
  return match_code_symbols(ordered, name);
}

void write_json(common::JsonOut& out, const CodeSymbolRow& r) {
  out.begin_object().key("file").value(r.file).key("id").value(r.id).key("lang").value(r.lang);
  out.key("line").value(r.line).key("name").value(r.name).key("symbol_id").value(r.symbol_id);
  out.key("syntax_type").value(r.syntax_type).key("tier").value(r.tier).end_object();
}

}  // namespace velmora::rust_indexer
