#pragma once
// Node keys: the nodes of some kinds found by a key drawn from their
// attributes, without reading every node of the kind. The store keeps the
// keys in its own file, in two tables beside the v0 schema that other
// readers and writers of the file may ignore:
//
//   node_keys(key INTEGER, node INTEGER, PRIMARY KEY (key, node)) WITHOUT ROWID
//     one row per key of a node: `key` is 64 bits of BLAKE3 over the rule's
//     version, the node's workspace and kind texts and the key, `node` the
//     node's rowid in `nodes`;
//   node_keys_state(rule INTEGER PRIMARY KEY, through INTEGER, through_id TEXT)
//     per rule version, the rowid up to which every node is keyed and the id
//     stored at that rowid (a table whose rowids moved is keyed again).
//
// The tables are made at the first update, never at open: the store class
// also opens files other programs own. Nodes are appended with rising
// rowids and never changed, so what is keyed stays true; the nodes of a
// kind appended after `through` (by this daemon, another, or any program
// writing the file) are found by the kind index and read at each lookup, up
// to kNodeKeyTail of them, beyond which the lookup brings the keys up to
// date first.
//
// A node of a keyed kind whose row does not read or convert as
// nodes_by_kind reads it gets no key; the lookup says so instead (see
// KeyedNodes::unreadable), since nodes_by_kind over its kind fails.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hypergraph_core/records.hpp"

namespace velmora::hypergraph_core {

struct NodeKeyRule {
  // Keys of two versions never mix in the file: a rule whose keys change
  // takes a new version, and its keys are made afresh.
  std::uint32_t version = 0;
  // The kinds keyed; a lookup names one by its place here.
  std::vector<SchemaKind> kinds;
  // Adds to `out` the keys of a node of kinds[kind] with attributes
  // `attrs` (as nodes_by_kind parses them); none for a node no key finds.
  std::function<void(std::size_t kind, const nlohmann::json& attrs, std::vector<std::string>& out)> keys;
};

// What a lookup found of one kind: every node of the kind under the
// workspace that has the key, in rowid order (the order of nodes_by_kind), converted as
// nodes_by_kind converts them; and whether some node of that kind under the
// workspace does not read or convert, in which case nodes_by_kind over the
// kind fails and `nodes` is not what it would answer.
struct KeyedNodes {
  std::vector<Node> nodes;
  bool unreadable = false;
};

// Nodes of a kind appended after the keyed ones that a lookup reads itself.
inline constexpr std::size_t kNodeKeyTail = 4096;

}  // namespace velmora::hypergraph_core
