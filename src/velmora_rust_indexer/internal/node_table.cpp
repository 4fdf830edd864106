/*
 * Fills, joins and searches a column store of nodes: position i in each per-node array belongs to
 * the same node, names lie end to end in one string, and file texts are stored once and referred
 * to by slot. add and append leave the id index unsorted, so seal must run before find.
 * load_node_table follows that order for one kind, turning each visited row into one add.
 */
#include "velmora_rust_indexer/internal/node_table.hpp"

#include <algorithm>


namespace velmora::rust_indexer::internal {

std::optional<std::size_t> NodeTable::find(u128 id) const {
  // by_id_ holds positions, so the search compares the ids they point to. With ids {30, 10, 20},
  // all canonical, the sealed index is {1, 2, 0} and looking for 20 returns position 2.
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [this](std::uint32_t pos, u128 want) { return ids_[pos] < want; });
  if (it == by_id_.end() || ids_[*it] != id) return std::nullopt;
  return *it;
}

std::size_t NodeTable::bytes() const {
  std::size_t files = 0;
  for (const auto& f : files_) files += f.capacity() + sizeof f;
  return ids_.capacity() * sizeof(u128) +
         (name_at_.capacity() + name_len_.capacity() + file_.capacity() + by_id_.capacity()) * 4 +
         line_.capacity() * 8 + names_.capacity() + files;
}

void NodeTable::add(u128 id, bool canonical_id, std::optional<std::string_view> name, std::string_view file,
                    std::uint64_t line) {
  const auto pos = static_cast<std::uint32_t>(ids_.size());
  ids_.push_back(id);
  name_at_.push_back(static_cast<std::uint32_t>(names_.size()));
  // kNotString keeps a missing name apart from an empty one, whose length is 0.
  name_len_.push_back(name ? static_cast<std::uint32_t>(name->size()) : kNotString);
  if (name) names_.append(*name);
  auto [slot, fresh] = file_slot_.try_emplace(std::string(file), static_cast<std::uint32_t>(files_.size()));
  if (fresh) files_.emplace_back(file);
  file_.push_back(slot->second);
  line_.push_back(line);
  if (canonical_id) by_id_.push_back(pos);
}

void NodeTable::append(const NodeTable& other) {
  const auto base = static_cast<std::uint32_t>(ids_.size());
  const auto name_base = static_cast<std::uint32_t>(names_.size());
  ids_.insert(ids_.end(), other.ids_.begin(), other.ids_.end());
  // Offsets shift by the text already here: with 10 bytes in names_, a name at 3 moves to 13.
  for (auto at : other.name_at_) name_at_.push_back(at + name_base);
  name_len_.insert(name_len_.end(), other.name_len_.begin(), other.name_len_.end());
  names_ += other.names_;
  // The other table numbers its files by itself, so each slot is translated: if its slot 0 is a
  // text this table has in slot 5, its nodes get 5.
  std::vector<std::uint32_t> slot_of(other.files_.size());
  for (std::size_t f = 0; f < other.files_.size(); ++f) {
    auto [slot, fresh] = file_slot_.try_emplace(other.files_[f], static_cast<std::uint32_t>(files_.size()));
    if (fresh) files_.push_back(other.files_[f]);
    slot_of[f] = slot->second;
  }
  for (auto f : other.file_) file_.push_back(slot_of[f]);
  line_.insert(line_.end(), other.line_.begin(), other.line_.end());
  for (auto pos : other.by_id_) by_id_.push_back(pos + base);
}

void NodeTable::seal() {
  std::sort(by_id_.begin(), by_id_.end(), [this](std::uint32_t a, std::uint32_t b) { return ids_[a] < ids_[b]; });
  // Only add and append use the slot map; swapping it with an empty one also lets its buckets go.
  std::unordered_map<std::string, std::uint32_t>().swap(file_slot_);
  names_.shrink_to_fit();
}

std::expected<NodeTable, hypergraph_core::HypergraphError> load_node_table(const hypergraph_core::HypergraphStore& store,
                                                                          hypergraph_core::WorkspaceId workspace,
                                                                          const hypergraph_core::SchemaKind& kind,
                                                                          AttrsReader& reader) {
  NodeTable table;
  bool attrs_read = true;
  auto visited = store.visit_node_texts_by_kind(workspace, kind, [&](const hypergraph_core::HypergraphStore::NodeText& n) {
    // Returning false stops the visit; attrs_read tells that stop from a finished one.
    if (!reader.read(n.attrs)) return attrs_read = false;
    const auto loc = reader.location();
    table.add(n.id.value(), n.canonical_id, reader.string_member("name"), loc.file, loc.line);
    return true;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  if (!attrs_read) {
    // The attributes of a row do not parse: the read's own error, which may
    // be another row's.
    auto nodes = store.nodes_by_kind(workspace, kind);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    return std::unexpected(
        hypergraph_core::HypergraphError::storage("nodes of kind " + kind.str() + " changed while they were read"));
  }
  table.seal();
  return table;
}

}  // namespace velmora::rust_indexer::internal
