#pragma once
// Start-up rehydration: brings the engine back to what <root>/workspaces
// holds, re-indexes every workspace's nodes into the unified index, persists
// the index and warms the ML worker. Called once per process, between
// open_engine and the first request.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hypergraph_core/ids.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/start_progress.hpp"
#include "velmora_daemon/engine/workspace_files.hpp"

namespace velmora::daemon::engine {

inline constexpr std::string_view kEngineLogTarget = "velmora_daemon::engine";

struct Rehydration {
  // Workspaces registered whose re-index succeeded or had nothing to index.
  std::uint64_t count = 0;
  // Files named like a workspace store that did not make it into the
  // registry: unopenable stores and second files for an id already taken.
  std::vector<UnregisteredWorkspace> unregistered;
  // A stop ended the re-index before every workspace was indexed.
  bool stopped = false;
};

// First removes the temporaries of unified.tvim and unified.content saves
// that no live save holds (INFO "removed the temporary file of an unfinished
// <file> save" with `file` and `bytes` for each; WARN when one cannot be
// removed). Then registers every <ULID>.sqlite under <root>/workspaces with
// a fresh kind registry, holding the write locks of `workspace_stores` and
// `kind_registries` for the whole run. A missing directory gives count 0
// with nothing persisted or warmed. Only a directory that exists but cannot
// be listed fails (Io). Everything else is logged and skipped: a non-ULID
// stem, a store that does not open, a second file for an id already
// registered (the first stays), a failed re-index (registered, not
// counted), a failed persist, a failed checkpoint of the index files
// (checkpoint_index_files, after the persist), a failed warm-up. The
// warm-up is skipped when an embedder override is set. Blocks for up to a
// minute on the warm-up.
// `stop` (a signal) ends it early: the workspace under way stops at its next
// part of units, the rest are registered without a re-index, what was
// written is saved, and the warm-up is left out; `stopped` is then set. A
// stop during the warm-up ends its wait at once (INFO "ml worker warm-up
// stopped"). `progress`, when given, is told each step and each
// workspace's counts, for the lines a long start logs.
[[nodiscard]] std::expected<Rehydration, EngineError> rehydrate_and_warm(EngineState& state,
                                                                        std::stop_token stop = {},
                                                                        StartProgress* progress = nullptr);

// Once per process (later calls return at once): embeds
// rag::kModelCheckText with the engine's embedder and hands what made the
// vector (the ML worker's reply names its model; an override gives its
// model id) to rag::adopt_vectors_make, so a start after the worker changed
// its model embeds every unit again. Logs a change at INFO "the embedder's
// model changed since the vectors were saved; every unit is embedded again"
// with `was`, `now` and `vectors` (those dropped); a failed call at WARN "the
// embedder's model could not be checked; the vectors keep their record"
// with `error`. A stop gives the call up, silently. Blocks for the call.
void check_embedder_model(EngineState& state, std::stop_token stop = {});

// After bulk writes (the re-index, a library sync): rag::checkpoint_index_files,
// whose failure is logged as WARN "checkpoint of the index files failed;
// continuing" with `after` and `error`. Never fails.
void checkpoint_index_files(EngineState& state, std::string_view after);

// Re-indexes the nodes of a registered workspace into the unified index as
// one batch; a failure is logged as "re-index failed; skipping" and gives
// false. Takes no registry lock. `progress` as for rehydrate_and_warm.
bool reindex_registered(EngineState& state, WorkspaceId id, const hypergraph_core::HypergraphStore& store,
                        std::stop_token stop = {}, StartProgress* progress = nullptr);

}  // namespace velmora::daemon::engine
