#include "velmora_daemon/rest_mode.hpp"

#include <optional>
#include <system_error>

#include "velmora_common/log.hpp"
#include "velmora_daemon/engine/rehydrate.hpp"
#include "velmora_daemon/background/background_tasks.hpp"
#include "velmora_daemon/background/zotero_loop.hpp"
#include "velmora_daemon/signals/signals.hpp"
#include "velmora_paths/paths.hpp"
#include "velmora_platform/env.hpp"
#include "velmora_update/install.hpp"

namespace velmora::daemon {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "velmora_daemon";

// The REST server of this build: no routes exist, so it refuses before it
// touches the socket or the engine.
std::expected<void, common::ErrorChain> serve_rest(const engine::Engine&, const fs::path&) {
  return std::unexpected(common::ErrorChain(std::string(kRestServerUnsupported)));
}

std::expected<void, common::ErrorChain> prepare_and_serve(const Cli& cli) {
  fs::path socket;
  if (cli.socket) {
    socket = *cli.socket;
  } else {
    auto root = paths::root_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    socket = *root / "daemon.sock";
  }
  if (socket.has_parent_path()) {
    std::error_code ignored;
    fs::create_directories(socket.parent_path(), ignored);
  }

  // A long start says how far it is until the library is synced.
  std::optional<engine::StartProgress> progress(std::in_place);
  progress->step("opening the index");
  auto engine = engine::open_engine(cli.worker, signals::stop_token());
  // A signal while the index loads: nothing is written yet, so nothing to close.
  if (!engine && signals::requested()) return {};
  if (!engine) return std::unexpected(std::move(engine.error()));

  // A signal during the start ends it as the end of serving would: what is
  // written is whole and saved, and the index files close.
  auto stopped = [&] {
    if (!signals::requested()) return false;
    engine::close_engine(*engine->state);
    return true;
  };
  if (auto r = engine::rehydrate_and_warm(*engine->state, signals::stop_token(), &*progress)) {
    VLOG_INFO(kTarget, "rehydrated workspaces from disk", log::num("n", r->count),
              log::path("path", engine->root / "workspaces"));
  } else {
    VLOG_ERROR(kTarget, "rehydration failed; continuing with empty registry", log::disp("error", r.error().message()));
  }
  if (stopped()) return {};

  progress->step("syncing the citation library");
  auto synced = sync_library_corpus(*engine->state, library_sync_root());
  progress.reset();
  if (synced) {
    VLOG_INFO(kTarget, "synced citation library", log::num("entries", static_cast<std::uint64_t>(synced->entries)),
              log::num("units", static_cast<std::uint64_t>(synced->units)));
  } else if (signals::requested()) {
    // A stop, not a failure: what was synced is whole, the next start syncs the rest.
    VLOG_INFO(kTarget, "library sync stopped; the next start syncs the rest");
  } else {
    VLOG_WARN(kTarget, "library sync failed; continuing", log::disp("error", synced.error().message()));
  }
  engine::checkpoint_index_files(*engine->state, "library sync");
  if (stopped()) return {};

  auto zotero = background::zotero_loop_start();
  if (!zotero) return std::unexpected(std::move(zotero.error()));
  if (*zotero) {
    background::spawn_loop(
        [settings = std::move(**zotero)](std::stop_token stop) { background::zotero_sync_loop(stop, settings); });
  }

  if (stopped()) return {};
  VLOG_INFO(kTarget, "velmora-daemon listening (REST over Unix socket)", log::path("socket", socket));
  auto served = serve_rest(*engine, socket);
  engine::close_engine(*engine->state);
  return served;
}

}  // namespace

fs::path library_sync_root() {
  if (auto library = platform::env_text("VELMORA_LIBRARY")) return fs::path(*library);
  return fs::path(platform::env_text("HOME").value_or(".")) / ".velmora" / "library";
}

std::expected<rag::LibrarySyncResult, engine::EngineError> sync_library_corpus(engine::EngineState& state,
                                                                               const fs::path& library_root) {
  // Done already unless the rehydration found no workspaces folder.
  engine::check_embedder_model(state, signals::stop_token());
  auto embedder = engine::engine_embedder(state);
  auto synced = rag::sync_library_units(
      state.unified, *embedder, library_root,
      {.extract_pdf_text = false,
       .pdf = state.pdf_worker.get(),
       .log_target = engine::kEngineLogTarget,
       .stop = signals::stop_token()});
  if (!synced) return std::unexpected(engine::EngineError::retrieval(rag::retrieval_error(synced.error())));
  return *synced;
}

std::expected<void, common::ErrorChain> run_rest_mode(const Cli& cli) {
  auto result = prepare_and_serve(cli);
  // The auto-update loop may be writing binaries: let it finish before the
  // process goes.
  update::wait_for_install();
  return result;
}

}  // namespace velmora::daemon
