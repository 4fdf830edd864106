#pragma once
// Code symbols of the bound workspace: the `velmora.code.symbol` nodes that
// an outside writer appends to its evidence graph, looked up by exact name.
// Not rust_indexer::find_code_symbols, which searches a Rust code index for
// names containing a text and answers other rows.
#include <expected>
#include <string_view>
#include <vector>

#include "hypergraph_core/ids.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"
#include "velmora_rust_indexer/code_symbols.hpp"

namespace velmora::daemon::engine {

// The symbols of `workspace` named `name` byte for byte, in store order.
// Holds the store map's read lock until the rows are built, so a writer (an
// authored claim) waits; checks no kind registry. UnknownWorkspace when the
// map has no store; Substrate when the nodes cannot be listed.
[[nodiscard]] std::expected<std::vector<rust_indexer::CodeSymbolRow>, EngineError> find_workspace_code_symbols(
    const OperationHost& host, hypergraph_core::WorkspaceId workspace, std::string_view name);

}  // namespace velmora::daemon::engine
