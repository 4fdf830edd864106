#pragma once
#include <expected>
#include <filesystem>

#include "velmora_common/error_chain.hpp"
#include "velmora_daemon/cli.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_rag/library_sync.hpp"

namespace velmora::daemon {

// What the REST server answers on this build: there are no routes to serve.
inline constexpr std::string_view kRestServerUnsupported =
    "the Velmora daemon REST server (Unix-domain socket) is not supported on Windows in this build; use --mcp "
    "(MCP over stdio)";

// The REST mode (no `--mcp`): works out the socket path (`socket`, else
// daemon.sock in the base directory) and creates its folder, opens and
// rehydrates the engine, syncs the citation library into the unified
// index, starts the Zotero loop when VELMORA_ZOTERO_POLL_SECS asks for one,
// logs that it is listening and then fails with the REST server's refusal.
// The socket is never bound. Waits for a self-update install in flight
// before it returns, whatever the outcome. Uses `socket` and `worker`.
[[nodiscard]] std::expected<void, common::ErrorChain> run_rest_mode(const Cli& cli);

// The library corpus sync of the REST start-up, PDF text off, through the
// engine's embedder. Its own lines carry target velmora_daemon::engine; a
// failure is the engine's retrieval error ("retrieval: invariant: ...").
[[nodiscard]] std::expected<rag::LibrarySyncResult, engine::EngineError> sync_library_corpus(
    engine::EngineState& state, const std::filesystem::path& library_root);

}  // namespace velmora::daemon
