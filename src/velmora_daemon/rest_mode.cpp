#include "velmora_daemon/rest_mode.hpp"

namespace velmora::daemon {

std::expected<void, common::ErrorChain> run_rest_mode(const Cli&) {
  return std::unexpected(common::ErrorChain("REST mode is not available in this build yet"));
}

}  // namespace velmora::daemon
