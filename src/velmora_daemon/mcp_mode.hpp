#pragma once
#include <expected>

#include "velmora_common/error_chain.hpp"
#include "velmora_daemon/cli.hpp"

namespace velmora::daemon {

// MCP over stdin and stdout (`--mcp`): opens the engine, binds the workspace
// and serves until the client closes the stream. Uses `worker` and
// `workspace` of the command line.
[[nodiscard]] std::expected<void, common::ErrorChain> run_mcp_mode(const Cli& cli);

}  // namespace velmora::daemon
