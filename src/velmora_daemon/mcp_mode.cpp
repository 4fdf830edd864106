#include "velmora_daemon/mcp_mode.hpp"

#include <unistd.h>

#include "velmora_daemon/mcp/line_io.hpp"
#include "velmora_daemon/mcp/serve.hpp"
#include "velmora_daemon/mcp/server.hpp"
#include "velmora_paths/paths.hpp"

namespace velmora::daemon {

// Serves with the state that exists so far: the engine, the workspace choice
// and the citation runtime join the server state with the issues that build
// them, and until then every tool answers "not implemented: <tool>".
std::expected<void, common::ErrorChain> run_mcp_mode(const Cli&) {
  auto library = paths::library_dir();
  if (!library) return std::unexpected(library.error());
  auto server = mcp::make_mcp_server(*library, common::Ulid{});

  mcp::FdLineSource in(STDIN_FILENO);
  mcp::FdLineSink out(STDOUT_FILENO);
  auto served = mcp::serve(server, in, out);
  if (!served) {
    const bool init = served.error().stage == mcp::ServeError::Stage::Init;
    common::ErrorChain e(std::string("velmora-mcp ") + (init ? "serve init" : "serve loop") + " failed");
    e.caused_by(served.error().message);
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace velmora::daemon
