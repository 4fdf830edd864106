#include "velmora_daemon/mcp_mode.hpp"

#include <unistd.h>

#include <optional>

#include "velmora_cite/runtime.hpp"
#include "velmora_common/log.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_daemon/engine/rehydrate.hpp"
#include "velmora_daemon/engine/workspace.hpp"
#include "velmora_daemon/mcp/connection.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/signals/signals.hpp"

namespace velmora::daemon {

namespace {
constexpr const char* kTarget = "velmora_daemon";
}  // namespace

// Everything before serving runs here, before any request exists: nothing
// is written to stdout until mcp::serve takes it over.
std::expected<void, common::ErrorChain> run_mcp_mode(const Cli& cli) {
  // A long start says how far it is until serving begins.
  std::optional<engine::StartProgress> progress(std::in_place);
  progress->step("opening the index");
  auto engine = engine::open_engine(cli.worker, signals::stop_token());
  // A signal while the index loads: nothing is written yet, so nothing to close.
  if (!engine && signals::requested()) return {};
  if (!engine) return std::unexpected(std::move(engine.error()));

  if (auto r = engine::rehydrate_and_warm(*engine->state, signals::stop_token(), &*progress)) {
    VLOG_INFO(kTarget, "rehydrated workspaces from disk", log::num("n", r->count),
              log::path("path", engine->root / "workspaces"));
  } else {
    VLOG_ERROR(kTarget, "rehydration failed; continuing with empty registry", log::disp("error", r.error().message()));
  }

  // A signal during the start: what is written is whole and saved; the
  // files close and the process ends as at the end of serving.
  if (signals::requested()) {
    engine::close_engine(*engine->state);
    return {};
  }

  progress->step("choosing the workspace");
  auto workspace = engine::select_workspace(*engine, cli.workspace);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  VLOG_INFO(kTarget, "velmora-daemon MCP stdio mode", log::disp("workspace", workspace->to_string()));

  progress->step("loading the citation configuration");
  auto cite = cite::init_cite_runtime();
  if (!cite) return std::unexpected(std::move(cite.error()));
  auto server = mcp::make_mcp_server(mcp::ServerParts{.library_root = cite->library_dir,
                                                     .workspace_id = common::Ulid{workspace->value()},
                                                     .engine = *engine,
                                                     .cite = cite->runtime,
                                                     .router = std::nullopt});

  progress.reset();
  mcp::ServeLimits limits;
  limits.end_on_signals = true;
  auto served = mcp::serve(server, STDIN_FILENO, STDOUT_FILENO, limits);
  // Calls abandoned on a signal may still be writing; the process ends
  // right after this, so let the write under way finish, start no other,
  // and close the index files so no -wal file outlives the process.
  engine::close_engine(*engine->state);
  if (!served) {
    const bool init = served.error().stage == mcp::ServeError::Stage::Init;
    common::ErrorChain e(std::string("velmora-mcp ") + (init ? "serve init" : "serve loop") + " failed");
    e.caused_by(served.error().message);
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace velmora::daemon
