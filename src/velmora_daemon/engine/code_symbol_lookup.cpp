#include "velmora_daemon/engine/code_symbol_lookup.hpp"

namespace velmora::daemon::engine {

std::expected<std::vector<rust_indexer::CodeSymbolRow>, EngineError> find_code_symbols(
    const OperationHost& host, hypergraph_core::WorkspaceId workspace, std::string_view name) {
  auto section = host.read_stores();
  auto store = section_store(section, workspace);
  if (!store) return std::unexpected(std::move(store.error()));
  const auto kind = *hypergraph_core::SchemaKind::make(std::string(rust_indexer::kCodeSymbolKind));
  auto nodes = (*store)->nodes_by_kind(workspace, kind);
  if (!nodes) return std::unexpected(EngineError::substrate(std::move(nodes.error())));
  return rust_indexer::match_code_symbols(*nodes, name);
}

}  // namespace velmora::daemon::engine
