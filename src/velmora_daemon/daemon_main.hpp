#pragma once
// The process entry: the start-up sequence and the split into the service
// entry, the MCP mode and the REST mode.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "velmora_common/error_chain.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kDaemonVersion = "0.1.2";

// In order: arm the panic report (when the logs directory is known); with
// "--service" among `args` run only the service entry; parse the command
// line (help and usage errors end the process); set up logging; record the
// process start; start the heartbeat when VELMORA_API_KEY is set; start the
// pending-update report; run the MCP mode or, after the auto-update loop
// start, the REST mode. The file log writer is drained before returning.
// `args` are the process arguments, the program name first.
[[nodiscard]] std::expected<void, common::ErrorChain> daemon_main(std::span<const std::string> args);

// daemon_main for main(): returns the exit status, writing "Error: ..." and
// the causes to stderr for a failed run.
[[nodiscard]] int run_daemon(int argc, char** argv);

}  // namespace velmora::daemon
