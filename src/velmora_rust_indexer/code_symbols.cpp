#include "velmora_rust_indexer/code_symbols.hpp"

namespace velmora::rust_indexer {

namespace {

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

nlohmann::json code_symbol_rows_to_json(const std::vector<CodeSymbolRow>& rows) {
  auto out = nlohmann::json::array();
  for (const auto& r : rows) {
    out.push_back({{"id", r.id},
                   {"symbol_id", r.symbol_id},
                   {"name", r.name},
                   {"lang", r.lang},
                   {"file", r.file},
                   {"line", r.line},
                   {"syntax_type", r.syntax_type},
                   {"tier", r.tier}});
  }
  return out;
}

}  // namespace velmora::rust_indexer
