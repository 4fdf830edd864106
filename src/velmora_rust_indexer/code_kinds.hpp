#pragma once
// The kind vocabulary of Rust code indexes, the aliases accepted in kind
// filters, and the attribute readers every query shares. Pure functions over
// values; thread-safe.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hypergraph_core/records.hpp"
#include "velmora_rust_indexer/indexer_error.hpp"

namespace velmora::rust_indexer {

// The 21 code node kinds, in the order the tools iterate them.
inline constexpr std::array<std::string_view, 21> CODE_NODE_KINDS = {
    "velmora.code.crate",        "velmora.code.module",      "velmora.code.struct",
    "velmora.code.enum",         "velmora.code.union",       "velmora.code.trait",
    "velmora.code.type_alias",   "velmora.code.constant",    "velmora.code.static",
    "velmora.code.fn",           "velmora.code.impl",        "velmora.code.assoc_const",
    "velmora.code.assoc_type",   "velmora.code.variant",     "velmora.code.field",
    "velmora.code.macro",        "velmora.code.proc_macro",  "velmora.code.trait_alias",
    "velmora.code.doc_block",    "velmora.code.external_decl", "velmora.code.cite_ref",
};

// The 8 code edge kinds, in iteration order.
inline constexpr std::array<std::string_view, 8> CODE_EDGE_KINDS = {
    "velmora.code.contains",   "velmora.code.owns",       "velmora.code.has_doc",
    "velmora.code.has_impl",   "velmora.code.impls_for",  "velmora.code.references",
    "velmora.code.same_decl",  "velmora.code.cites",
};

// The kinds a symbol search covers when no kind filter is given.
inline constexpr std::array<std::string_view, 10> DEFAULT_SYMBOL_KINDS = {
    "velmora.code.fn",         "velmora.code.struct", "velmora.code.enum",     "velmora.code.trait",
    "velmora.code.type_alias", "velmora.code.impl",   "velmora.code.module",   "velmora.code.constant",
    "velmora.code.static",     "velmora.code.macro",
};

// The kinds that receive semantic documents, in collection order.
inline constexpr std::array<std::string_view, 10> SEMANTIC_CODE_KINDS = {
    "velmora.code.fn",         "velmora.code.struct",   "velmora.code.enum",   "velmora.code.union",
    "velmora.code.trait",      "velmora.code.type_alias", "velmora.code.constant", "velmora.code.static",
    "velmora.code.macro",      "velmora.code.impl",
};

// A kind filter as a kind name: texts starting with "velmora.code." and texts
// without an alias come back unchanged. Aliases are case-sensitive.
[[nodiscard]] std::string normalize_code_kind(std::string_view text);

// The text as a SchemaKind, or BadSchemaKind carrying the evidence graph's
// malformed-kind text.
[[nodiscard]] std::expected<hypergraph_core::SchemaKind, IndexerError> parse_code_kind(std::string_view text);

struct CodeLocation {
  std::string file;        // "" when unknown
  std::uint64_t line = 0;  // 0 when unknown
  friend bool operator==(const CodeLocation&, const CodeLocation&) = default;
};

// The source location in a code node's attributes: `span`, or `source_span`
// only when there is no `span` member; file from its `file` string, line from
// the first element of its `begin` array when that is a non-negative integer.
[[nodiscard]] CodeLocation read_code_location(const nlohmann::json& attrs);

// The attribute `key` when the attributes are an object holding it as a
// string, else ""; `present` (when given) says which.
[[nodiscard]] std::string code_text_attr(const nlohmann::json& attrs, const char* key, bool* present = nullptr);

// The node's `name` attribute: code_text_attr(attrs, "name").
[[nodiscard]] std::string code_node_name(const nlohmann::json& attrs);

// The name matching of every query: `query` occurs in `name` as contiguous
// bytes (case-sensitive); the empty query matches everything.
[[nodiscard]] inline bool code_name_matches(std::string_view name, std::string_view query) {
  return name.find(query) != std::string_view::npos;
}

}  // namespace velmora::rust_indexer
