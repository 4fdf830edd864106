/*
 * Looks up code symbols by name in one workspace's store, telling a missing store apart from a
 * failed listing.
 */
#include "velmora_daemon/engine/code_symbol_lookup.hpp"

namespace velmora::daemon::engine {

std::expected<std::vector<rust_indexer::CodeSymbolRow>, EngineError> find_workspace_code_symbols(
    const OperationHost& host, hypergraph_core::WorkspaceId workspace, std::string_view name) {
  // Declared before store, so the read section outlives the store's use below.
  auto section = host.read_stores();
  auto store = section_store(section, workspace);
  if (!store) return std::unexpected(std::move(store.error()));
  auto rows = rust_indexer::find_code_symbol_rows(**store, workspace, name);
  if (!rows) return std::unexpected(EngineError::substrate(std::move(rows.error())));
  return std::move(*rows);
}

}  // namespace velmora::daemon::engine
