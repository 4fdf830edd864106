#pragma once
// Creating a workspace and choosing the one a process binds.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "hypergraph_core/ids.hpp"
#include "velmora_common/error_chain.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/workspace_files.hpp"

namespace velmora::daemon::engine {

// Mints an id, creates <root>/workspaces/<id>.sqlite with its tables and
// registers it: Io when the directory cannot be made, Substrate when the
// store does not open. Takes the write lock of `workspace_stores`, then,
// after releasing it, that of `kind_registries`.
[[nodiscard]] std::expected<WorkspaceId, EngineError> create_workspace(const Engine& engine);

// The workspace this process binds:
// - `requested` given: that id when it is registered; "invalid --workspace id
//   {text}: {ULID error}" or "no workspace {ID} in this daemon root"
//   otherwise. Never creates one.
// - none given: the only registered workspace; with none registered a new
//   one from create_workspace (its error as the message), unless the
//   workspace directory holds stores that could not be registered, or cannot
//   be listed to tell: then an error naming each such file and why, so a
//   failed rehydration never hides the user's workspaces behind a new empty
//   one. Two or more: "{n} workspaces present; pass --workspace <id>.
//   Candidates: {ids joined by ", "}", in the registry's order.
// `unregistered` is what the rehydration could not register (empty when it
// failed outright).
[[nodiscard]] std::expected<WorkspaceId, common::ErrorChain> select_workspace(
    const Engine& engine, const std::optional<std::string>& requested,
    const std::vector<UnregisteredWorkspace>& unregistered = {});

}  // namespace velmora::daemon::engine
