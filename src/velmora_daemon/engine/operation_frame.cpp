/*
 * Shared steps of the engine's operations: checking a workspace, finding its store under a held
 * lock, and the error for a stopped write.
 */
#include "velmora_daemon/engine/operation_frame.hpp"

#include <system_error>

namespace velmora::daemon::engine {

std::expected<std::shared_ptr<hypergraph_core::KindRegistry>, EngineError> check_workspace(
    const OperationHost& host, hypergraph_core::WorkspaceId id) {
  if (!host.has_workspace(id)) return std::unexpected(EngineError::unknown_workspace(id.to_string()));
  return host.ensure_workspace(id);
}

std::expected<const hypergraph_core::HypergraphStore*, EngineError> section_store(
    const StoreSection& section, hypergraph_core::WorkspaceId id) {
  const auto* store = section.store(id);
  // Turns a null store into an error, so callers can dereference the pointer of a successful
  // answer without a test of their own.
  if (store == nullptr) return std::unexpected(EngineError::unknown_workspace(id.to_string()));
  return store;
}

EngineError write_cancelled() { return EngineError::io(std::make_error_code(std::errc::operation_canceled)); }

}  // namespace velmora::daemon::engine
