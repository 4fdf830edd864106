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
// - none given, one registered: that one.
// - none given, none registered: under an exclusive lock on
//   <root>/workspaces/.lock (waiting for it), every workspace store in the
//   folder is opened again, so one that another process created since the
//   rehydration is found. One opens: it is registered, re-indexed and bound.
//   None there: a new one is created while the lock is held (create_workspace's
//   errors as the message). Only stores that do not open: "no stored workspace
//   could be opened; not creating a new one over them. Unregistered: {file
//   (reason)...}", so a damaged store is never hidden behind a new empty one.
//   A folder that cannot be listed or locked is an error saying so.
// - two or more: "{n} workspaces present; pass --workspace <id>.
//   Candidates: {ids joined by ", "}", in the registry's order.
[[nodiscard]] std::expected<WorkspaceId, common::ErrorChain> select_workspace(
    const Engine& engine, const std::optional<std::string>& requested);

}  // namespace velmora::daemon::engine
