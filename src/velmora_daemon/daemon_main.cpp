#include "velmora_daemon/daemon_main.hpp"

#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

#include "velmora_common/log.hpp"
#include "velmora_daemon/cli.hpp"
#include "velmora_daemon/logging.hpp"
#include "velmora_daemon/mcp_mode.hpp"
#include "velmora_daemon/panic.hpp"
#include "velmora_daemon/rest_mode.hpp"
#include "velmora_daemon/windows_service.hpp"
#include "velmora_daemon/background/background_tasks.hpp"
#include "velmora_daemon/signals/signals.hpp"
#include "velmora_paths/paths.hpp"

namespace velmora::daemon {

namespace {

void start_heartbeat_if_configured() {
  auto settings = background::heartbeat_start();
  if (!settings) return;
  background::spawn_loop([settings = std::move(*settings)](std::stop_token stop) {
    background::heartbeat_loop(stop, settings);
  });
}

void start_auto_update_loop() {
  auto settings = background::auto_update_loop_start();
  if (!settings) return;
  background::spawn_loop([settings = *settings](std::stop_token stop) { background::auto_update_loop(stop, settings); });
}

}  // namespace

std::expected<void, common::ErrorChain> daemon_main(std::span<const std::string> args) {
  if (auto logs = paths::logs_dir()) install_panic_hook(*logs, kDaemonVersion);

  // The service entry owns the process: nothing else is parsed or started.
  if (has_service_switch(args)) return start_service_dispatcher();

  const Cli cli = parse_cli(args);
  std::optional<LogGuard> log_guard = init_logging(cli.mcp);
  // Once its stop can be logged and before anything long starts. A signal
  // that came earlier waits, blocked since the process's first code, and is
  // taken now.
  signals::install();
  background::record_process_started_at();

  start_heartbeat_if_configured();
  background::spawn_detached([] { background::report_pending_update(); });

  if (cli.mcp) return run_mcp_mode(cli);
  start_auto_update_loop();
  return run_rest_mode(cli);
  // log_guard drains the file writer on the way out, on success and on error.
}

int run_daemon(int argc, char** argv) {
  // A vanished reader of stdout or stderr must give write errors, not kill
  // the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto result = daemon_main(args);
  // Console lines still queued go out first, while stderr takes them.
  flush_console();
  if (result) return 0;
  std::string report = result.error().report() + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace velmora::daemon
