#pragma once
#include <expected>

#include "velmora_common/error_chain.hpp"
#include "velmora_daemon/cli.hpp"

namespace velmora::daemon {

// The REST mode (no `--mcp`): opens and rehydrates the engine, syncs the
// library and starts the REST server on `socket`. Its result is the
// process's result.
[[nodiscard]] std::expected<void, common::ErrorChain> run_rest_mode(const Cli& cli);

}  // namespace velmora::daemon
