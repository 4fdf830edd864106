#include "velmora_rust_indexer/code_kinds.hpp"

#include <utility>

#include "hypergraph_core/error.hpp"

namespace velmora::rust_indexer {

namespace {

constexpr std::string_view kCodePrefix = "velmora.code.";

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
  return std::string(text);
}

std::expected<hypergraph_core::SchemaKind, IndexerError> parse_code_kind(std::string_view text) {
  auto kind = hypergraph_core::SchemaKind::make(std::string(text));
  if (!kind) return std::unexpected(IndexerError::bad_schema_kind(std::string(text), kind.error().message()));
  return std::move(*kind);
}

CodeLocation read_code_location(const nlohmann::json& attrs) {
  if (!attrs.is_object()) return {};
  auto it = attrs.find("span");
  if (it == attrs.end()) it = attrs.find("source_span");
  if (it == attrs.end() || !it->is_object()) return {};
  CodeLocation loc;
  if (auto f = it->find("file"); f != it->end() && f->is_string()) loc.file = f->get<std::string>();
  if (auto b = it->find("begin"); b != it->end() && b->is_array() && !b->empty()) {
    const auto& first = (*b)[0];
    if (first.is_number_unsigned()) {
      loc.line = first.get<std::uint64_t>();
    } else if (first.is_number_integer() && first.get<std::int64_t>() >= 0) {
      loc.line = static_cast<std::uint64_t>(first.get<std::int64_t>());
    }
  }
  return loc;
}

std::string code_text_attr(const nlohmann::json& attrs, const char* key, bool* present) {
  if (present) *present = false;
  if (!attrs.is_object()) return {};
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->is_string()) return {};
  if (present) *present = true;
  return it->get<std::string>();
}

std::string code_node_name(const nlohmann::json& attrs) { return code_text_attr(attrs, "name"); }

}  // namespace velmora::rust_indexer
