#pragma once
// The nodes of one kind under one workspace as the code tools use them: id,
// name and source location, in the order nodes_by_kind gives them, packed
// in a few arrays (about 40 bytes a node beside its name) rather than as
// Node records with their attribute trees.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/records.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_rust_indexer/internal/attrs_reader.hpp"

namespace velmora::rust_indexer::internal {

using hypergraph_core::u128;

class NodeTable {
 public:
  [[nodiscard]] std::size_t size() const { return ids_.size(); }
  [[nodiscard]] u128 id(std::size_t i) const { return ids_[i]; }
  // The `name` attribute when it is a string, else "".
  [[nodiscard]] std::string_view name(std::size_t i) const {
    return name_len_[i] == kNotString ? std::string_view() : std::string_view(names_).substr(name_at_[i], name_len_[i]);
  }
  [[nodiscard]] bool name_is_string(std::size_t i) const { return name_len_[i] != kNotString; }
  [[nodiscard]] std::string_view file(std::size_t i) const { return files_[file_[i]]; }
  [[nodiscard]] std::uint64_t line(std::size_t i) const { return line_[i]; }
  // The position of the node whose stored id text is `id`'s own form (the
  // rows get_node finds); absent for any other.
  [[nodiscard]] std::optional<std::size_t> find(u128 id) const;
  // The positions of the nodes find finds, in id order once sealed.
  [[nodiscard]] const std::vector<std::uint32_t>& canonical_positions() const { return by_id_; }
  // Whether every node's stored id text is its id's own form.
  [[nodiscard]] bool all_canonical() const { return by_id_.size() == ids_.size(); }
  // The memory the table holds, roughly.
  [[nodiscard]] std::size_t bytes() const;

  void add(u128 id, bool canonical_id, std::optional<std::string_view> name, std::string_view file, std::uint64_t line);
  // Adds `other`'s nodes after these (neither sealed yet).
  void append(const NodeTable& other);
  // Sorts the id index; called once every node is added.
  void seal();

 private:
  static constexpr std::uint32_t kNotString = 0xFFFFFFFFu;
  std::vector<u128> ids_;
  std::vector<std::uint32_t> name_at_, name_len_, file_;
  std::vector<std::uint64_t> line_;
  std::string names_;
  std::vector<std::string> files_;
  std::vector<std::uint32_t> by_id_;  // positions of canonical ids, by id once sealed
  // While adding: the slot of each distinct file text.
  std::unordered_map<std::string, std::uint32_t> file_slot_;
};

// The nodes of `kind` under `workspace` as nodes_by_kind reads them, or the
// error it gives (a failed read, a row that does not convert).
[[nodiscard]] std::expected<NodeTable, hypergraph_core::HypergraphError> load_node_table(
    const hypergraph_core::HypergraphStore& store, hypergraph_core::WorkspaceId workspace,
    const hypergraph_core::SchemaKind& kind, AttrsReader& reader);

}  // namespace velmora::rust_indexer::internal
