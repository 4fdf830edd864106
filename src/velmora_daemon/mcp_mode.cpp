#include "velmora_daemon/mcp_mode.hpp"

namespace velmora::daemon {

std::expected<void, common::ErrorChain> run_mcp_mode(const Cli&) {
  return std::unexpected(common::ErrorChain("MCP mode is not available in this build yet"));
}

}  // namespace velmora::daemon
