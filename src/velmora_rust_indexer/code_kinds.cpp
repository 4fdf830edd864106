/*
 * Turns the short kind words of a filter into full kind names, wraps kind names as SchemaKind, and
 * reads names and locations out of node attributes. parse_code_kind does not expand aliases, so a
 * filter text has to pass through normalize_code_kind first. The attribute readers answer absent
 * or wrongly typed text with empty values, not with an error.
 */
#include "velmora_rust_indexer/code_kinds.hpp"

#include <utility>

#include "hypergraph_core/error.hpp"
#include "velmora_rust_indexer/internal/code_location.hpp"

namespace velmora::rust_indexer {

namespace {

constexpr std::string_view kCodePrefix = "velmora.code.";

// The alias is not simply the tail of the kind: "mod" gives module, "const" gives constant. Kinds
// without a row, such as doc_block, need their full name.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"fn", "velmora.code.fn"},
    {"function", "velmora.code.fn"},
    {"mod", "velmora.code.module"},
    {"module", "velmora.code.module"},
    {"type", "velmora.code.type_alias"},
    {"type_alias", "velmora.code.type_alias"},
    {"const", "velmora.code.constant"},
    {"constant", "velmora.code.constant"},
    {"enum", "velmora.code.enum"},
    {"impl", "velmora.code.impl"},
    {"union", "velmora.code.union"},
    {"trait", "velmora.code.trait"},
    {"trait_alias", "velmora.code.trait_alias"},
    {"crate", "velmora.code.crate"},
    {"field", "velmora.code.field"},
    {"macro", "velmora.code.macro"},
    {"struct", "velmora.code.struct"},
    {"static", "velmora.code.static"},
    {"variant", "velmora.code.variant"},
    {"proc_macro", "velmora.code.proc_macro"},
    {"assoc_type", "velmora.code.assoc_type"},
    {"assoc_const", "velmora.code.assoc_const"},
};

}  // namespace

std::string normalize_code_kind(std::string_view text) {
  if (text.starts_with(kCodePrefix)) return std::string(text);
  for (const auto& [alias, kind] : kAliases)
    if (alias == text) return std::string(kind);
  // "Fn" matches no row and comes back as "Fn"; reporting a malformed kind is left to
  // parse_code_kind.
  return std::string(text);
}

std::expected<hypergraph_core::SchemaKind, IndexerError> parse_code_kind(std::string_view text) {
  auto kind = hypergraph_core::SchemaKind::make(std::string(text));
  if (!kind) return std::unexpected(IndexerError::bad_schema_kind(std::string(text), kind.error().message()));
  return std::move(*kind);
}

CodeLocation read_code_location(const nlohmann::json& attrs) {
  const auto loc = internal::locate_code(internal::TreeValue(attrs));
  return {std::string(loc.file), loc.line};
}

std::string code_text_attr(const nlohmann::json& attrs, const char* key, bool* present) {
  // Cleared ahead of the early returns, so a caller's old value cannot survive a miss.
  if (present) *present = false;
  if (!attrs.is_object()) return {};
  auto it = attrs.find(key);
  // The type test must precede get, which throws on a non-string.
  if (it == attrs.end() || !it->is_string()) return {};
  // Tells a stored "" apart from a missing attribute.
  if (present) *present = true;
  return it->get<std::string>();
}

std::string code_node_name(const nlohmann::json& attrs) { return code_text_attr(attrs, "name"); }

}  // namespace velmora::rust_indexer
