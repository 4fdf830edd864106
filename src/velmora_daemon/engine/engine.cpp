/*
 * Opens the engine's shared state, answers lookups on it and shuts it down. open_engine turns the
 * environment into options and passes them to open_engine_with, which prepares the directories and
 * the index before it builds the one EngineState. The lookups take a read lock on one map and
 * release it on return. At the end close_engine first shuts out writers through close_writes and
 * only then closes the index files.
 */
#include "velmora_daemon/engine/engine.hpp"

#include <system_error>

#include "velmora_common/log.hpp"
#include "velmora_daemon/engine/rehydrate.hpp"
#include "velmora_paths/paths.hpp"
#include "velmora_rag/index_files.hpp"
#include "velmora_sqlite/busy.hpp"

namespace velmora::daemon::engine {

namespace fs = std::filesystem;

bool Engine::has_workspace(WorkspaceId id) const {
  auto stores = state->workspace_stores.read();
  return stores->contains(id);
}

std::expected<std::shared_ptr<hypergraph_core::KindRegistry>, EngineError> Engine::ensure_workspace(
    WorkspaceId id) const {
  // The guard lives until the return, so the shared pointer is copied under the lock; the caller
  // can go on using the registry after other threads have changed the map.
  auto registries = state->kind_registries.read();
  auto it = registries->find(id);
  if (it == registries->end()) return std::unexpected(EngineError::unknown_workspace(id.to_string()));
  return it->second;
}

std::expected<EngineOptions, common::ErrorChain> engine_options_from_env(const std::optional<fs::path>& worker) {
  auto root = paths::root_dir();
  if (!root) return std::unexpected(std::move(root.error()));
  EngineOptions options;
  options.root = std::move(*root);
  options.pdf_worker_path = worker ? *worker : fs::path(pdf::kDefaultPdfWorkerPath);
  options.ml_worker_dir = ml::ml_worker_dir_from_env();
  return options;
}

std::expected<Engine, common::ErrorChain> open_engine_with(EngineOptions options) {
  const fs::path workspaces = options.root / "workspaces";
  std::error_code ec;
  // A directory that exists already leaves ec clear, so a second start on the same root passes.
  fs::create_directories(workspaces, ec);
  if (ec) {
    return std::unexpected(
        common::ErrorChain("create workspace directory " + workspaces.string()).caused_by(ec.message()));
  }

  auto unified = rag::UnifiedIndex::open(options.root / "rag", options.stop);
  if (!unified) return std::unexpected(std::move(unified.error()).context(std::string(kOpenUnifiedIndexError)));
  // A read-only index doesn't stop the start: searches still work, so this only warns.
  if (auto why = rag::read_only_reason(*unified)) {
    VLOG_WARN(kEngineLogTarget, "the index folder cannot be written; it is read as it is and every write to it fails",
              log::path("folder", unified->root()), log::disp("error", *why));
  }

  // Built in place: the locks can be neither copied nor moved.
  std::shared_ptr<EngineState> state(new EngineState{
      .root = options.root,
      .unified = std::move(*unified),
      .pdf_worker = std::make_shared<pdf::PdfWorkerClient>(std::move(options.pdf_worker_path)),
      .ml_worker = std::make_shared<ml::MlHandle>(std::move(options.ml_worker_dir)),
      .workspace_stores = {},
      .kind_registries = {},
      .embedder_override = std::move(options.embedder_override),
      .nli_override = std::move(options.nli_override),
  });
  // The state took a copy of root above, so the original can be moved out here.
  return Engine{.state = std::move(state), .root = std::move(options.root)};
}

std::expected<Engine, common::ErrorChain> open_engine(const std::optional<fs::path>& worker, std::stop_token stop) {
  auto options = engine_options_from_env(worker);
  if (!options) return std::unexpected(std::move(options.error()));
  options->stop = std::move(stop);
  return open_engine_with(std::move(*options));
}

void close_writes(EngineState& state) {
  // The stop request and the end of the busy waits must come before the lock below. The write
  // under way holds that lock, and asking later would mean sitting through its whole embedding
  // first.
  state.ending.request_stop();
  sqlite::end_busy_waits();
  // The map itself isn't touched; holding its write lock means no writer is inside a section when
  // the flag changes.
  auto stores = state.workspace_stores.write();
  state.writes_closed = true;
}

void close_engine(EngineState& state) {
  close_writes(state);
  rag::close_index_files(state.unified);
}

std::shared_ptr<ml::Embedder> engine_embedder(const EngineState& state) {
  if (state.embedder_override) return state.embedder_override;
  return state.ml_worker;
}

std::shared_ptr<ml::NliScorer> engine_nli_scorer(const EngineState& state) {
  if (state.nli_override) return state.nli_override;
  return state.ml_worker;
}

std::expected<std::vector<rag::RagHit>, rag::RagError> query_index(EngineState& state, const rag::RagQuery& query,
                                                                   std::stop_token stop) {
  // The local shared pointer keeps the embedder alive for the whole query.
  auto embedder = engine_embedder(state);
  return rag::query_unified_index(state.unified, *embedder, query, std::move(stop));
}

}  // namespace velmora::daemon::engine
