#pragma once
// The engine: the one shared state behind every tool that works on evidence,
// retrieval or models. open_engine builds it once at start-up; every copy of
// an Engine points at the same EngineState, which lives until the process
// ends and whose fields are never reassigned: all change happens inside the
// locks and handles it holds.
//
// Lock order: `workspace_stores` before `kind_registries`; nobody waits for
// `workspace_stores` while holding `kind_registries`. Each HypergraphStore
// serialises its own SQL work; the registry locks only guard the maps.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_common/error_chain.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_common/rw_locked.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_ml/ml_handle.hpp"
#include "velmora_pdf/pdf_worker_client.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_rag/unified_index.hpp"

namespace velmora::daemon::engine {

using hypergraph_core::WorkspaceId;

// Stores are shared so an operation may keep one past its registry lock
// (faithfulness scoring releases the lock while the scorer runs).
using WorkspaceStores = std::unordered_map<WorkspaceId, std::shared_ptr<hypergraph_core::HypergraphStore>>;
using KindRegistries = std::unordered_map<WorkspaceId, std::shared_ptr<hypergraph_core::KindRegistry>>;

struct EngineState {
  // The base directory; workspace stores live in <root>/workspaces.
  const std::filesystem::path root;
  // The unified retrieval index in <root>/rag; guards its parts itself.
  rag::UnifiedIndex unified;
  // Never sent a request by any run mode; no process is started for it.
  const std::shared_ptr<pdf::PdfWorkerClient> pdf_worker;
  // The default embedder and NLI scorer; its process starts on first use.
  const std::shared_ptr<ml::MlHandle> ml_worker;
  // Empty after open_engine; filled by the rehydration and by workspace
  // creation, never shrunk. Both maps hold the same keys once a writer is
  // done: writers insert into `workspace_stores` first.
  common::RwLocked<WorkspaceStores> workspace_stores;
  common::RwLocked<KindRegistries> kind_registries;
  // When set, used instead of `ml_worker`. Empty unless open_engine_with was
  // given one.
  const std::shared_ptr<ml::Embedder> embedder_override;
  const std::shared_ptr<ml::NliScorer> nli_override;
  // Set once by close_writes, under the write lock of `workspace_stores`.
  std::atomic<bool> writes_closed{false};
  // Requested by close_writes before it waits for the write under way: that
  // write's index sync gives up its embedding and its waits for locks (its
  // records are stored whole already; the next start indexes them).
  std::stop_source ending;
  // Set by the first check_embedder_model (rehydrate.hpp): one per process.
  std::atomic<bool> model_checked{false};
};

struct Engine {
  std::shared_ptr<EngineState> state;
  std::filesystem::path root;  // the same as state->root

  // Whether `id` has a store; takes and releases the read lock of
  // `workspace_stores`. Never fails. Thread-safe.
  [[nodiscard]] bool has_workspace(WorkspaceId id) const;
  // The kind registry of `id` (a new shared reference), or UnknownWorkspace
  // with the id's 26-character text; takes and releases the read lock of
  // `kind_registries`. Thread-safe.
  [[nodiscard]] std::expected<std::shared_ptr<hypergraph_core::KindRegistry>, EngineError> ensure_workspace(
      WorkspaceId id) const;
};

inline constexpr std::string_view kOpenUnifiedIndexError = "open unified RAG index";

// Everything open_engine takes from the environment and the command line.
struct EngineOptions {
  std::filesystem::path root;
  std::filesystem::path pdf_worker_path;
  std::filesystem::path ml_worker_dir;
  std::shared_ptr<ml::Embedder> embedder_override;
  std::shared_ptr<ml::NliScorer> nli_override;
  // A signal during the open: the index's read of its rows ends early.
  std::stop_token stop;
};

// The base directory (root_dir and its error), the PDF worker path (`worker`
// unchanged, else the built-in default) and the ML worker directory
// (VELMORA_ML_WORKER_CRATE as given, an empty value included, else the build
// default). No overrides. Creates nothing.
[[nodiscard]] std::expected<EngineOptions, common::ErrorChain> engine_options_from_env(
    const std::optional<std::filesystem::path>& worker);

// Creates <root>/workspaces (the I/O error, naming the directory, on
// failure), opens the unified index in <root>/rag ("open unified RAG index"
// caused by the index's error), and makes the worker handles without
// starting a process. Both registry maps start empty. On failure nothing but
// the directories made so far is left behind.
[[nodiscard]] std::expected<Engine, common::ErrorChain> open_engine_with(EngineOptions options);

// engine_options_from_env, then open_engine_with.
[[nodiscard]] std::expected<Engine, common::ErrorChain> open_engine(
    const std::optional<std::filesystem::path>& worker, std::stop_token stop = {});

// For the way out of the process: requests `ending` and ends every SQLite
// wait for a lock held elsewhere (sqlite::end_busy_waits), so the write
// under way, if any, stops waiting for the ML worker, another daemon's
// writer or a busy file; waits for it to end (it holds the write lock of
// `workspace_stores` until it has appended all it appends) and closes the
// engine for writes, so every write that takes the lock afterwards stops
// before its first append. After it, ending the process cuts no write
// short.
void close_writes(EngineState& state);

// The last step of a run mode: close_writes, then closes the unified index's
// SQLite files (rag::close_index_files), so SQLite copies their logs back and
// removes the -wal files when this is the last process that has them open.
// Calls still running afterwards fail at their next use of those files
// ("unified index closed"); they write nothing, close_writes saw to that.
void close_engine(EngineState& state);

// The override when set, else the ML worker handle. Takes no lock.
[[nodiscard]] std::shared_ptr<ml::Embedder> engine_embedder(const EngineState& state);
[[nodiscard]] std::shared_ptr<ml::NliScorer> engine_nli_scorer(const EngineState& state);

// One query over the unified index, embedding with engine_embedder; `stop`
// reaches the embedder, so a cancelled call frees the ML worker at once.
// The query's own error. Thread-safe.
[[nodiscard]] std::expected<std::vector<rag::RagHit>, rag::RagError> query_index(EngineState& state,
                                                                                 const rag::RagQuery& query,
                                                                                 std::stop_token stop = {});

}  // namespace velmora::daemon::engine
