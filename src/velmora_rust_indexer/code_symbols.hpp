#pragma once
// Language-neutral code symbols (`velmora.code.symbol` nodes an outside
// writer appends to a workspace's evidence graph) matched by exact name:
// over nodes the caller listed, or over a store, whose symbol names are kept
// between calls (a hash of each name and its node's place, about 28 bytes a
// symbol; common/kept_state.hpp) while the store's connection has seen no
// commit since (its data_version) and made no change itself. Thread-safe.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/records.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_common/json_out.hpp"

namespace velmora::rust_indexer {

inline constexpr std::string_view kCodeSymbolKind = "velmora.code.symbol";

// One row; the attribute values are copied as they are (null when absent).
struct CodeSymbolRow {
  std::string id;
  nlohmann::json symbol_id;
  std::string name;
  nlohmann::json lang;
  nlohmann::json file;
  nlohmann::json line;
  nlohmann::json syntax_type;
  nlohmann::json tier;
  friend bool operator==(const CodeSymbolRow&, const CodeSymbolRow&) = default;
};

// Steps over `nodes` from `*cursor` and yields the row of the next node whose
// attributes hold `name` as a string equal to `name` byte for byte, leaving
// the cursor after it; nothing once the list is exhausted.
[[nodiscard]] std::optional<CodeSymbolRow> next_code_symbol_match(std::span<const hypergraph_core::Node> nodes,
                                                                  std::size_t* cursor, std::string_view name);

// Every match, in the order of `nodes`.
[[nodiscard]] std::vector<CodeSymbolRow> match_code_symbols(std::span<const hypergraph_core::Node> nodes,
                                                            std::string_view name);

// What match_code_symbols gives over nodes_by_kind of the symbol kind under
// `workspace`: the kept names find the candidates, and only their nodes are
// read. The error nodes_by_kind gives (a failed read, a row that does not
// convert).
[[nodiscard]] std::expected<std::vector<CodeSymbolRow>, hypergraph_core::HypergraphError> find_code_symbol_rows(
    const hypergraph_core::HypergraphStore& store, hypergraph_core::WorkspaceId workspace, std::string_view name);

// {file, id, lang, line, name, symbol_id, syntax_type, tier}: the members in
// byte order of their names, each value as the node holds it.
void write_json(common::JsonOut& out, const CodeSymbolRow& row);

}  // namespace velmora::rust_indexer
