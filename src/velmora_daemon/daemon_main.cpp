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
#include "velmora_daemon/service.hpp"
#include "velmora_daemon/services/auto_update_mode.hpp"
#include "velmora_daemon/services/background_tasks.hpp"
#include "velmora_daemon/services/machine_id.hpp"
#include "velmora_paths/paths.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::daemon {

namespace {

constexpr const char* kTarget = "velmora_daemon";
constexpr std::uint64_t kDefaultHeartbeatSecs = 600;
constexpr std::uint64_t kDefaultAutoUpdateSecs = 3600;

void start_heartbeat_if_configured() {
  auto key = platform::env_nonempty("VELMORA_API_KEY");
  if (!key) return;
  auto base = services::cloud_api_base_url();
  auto interval = services::interval_secs_from_env("VELMORA_HEARTBEAT_SECS", kDefaultHeartbeatSecs);
  auto machine_id = services::load_or_create_machine_id();
  VLOG_INFO(kTarget, "starting heartbeat loop", log::num("interval_secs", interval), log::disp("machine_id", machine_id));
  services::spawn_detached([base = std::move(base), key = std::move(*key), machine_id, interval]() mutable {
    services::heartbeat_loop(std::move(base), std::move(key), std::move(machine_id), interval);
  });
}

void start_auto_update_loop() {
  auto mode = services::auto_update_mode_from_env();
  if (mode == services::AutoUpdateMode::Off) {
    VLOG_DEBUG(kTarget, "auto-update disabled (VELMORA_AUTO_UPDATE=off)");
    return;
  }
  auto interval = services::interval_secs_from_env("VELMORA_AUTOUPDATE_SECS", kDefaultAutoUpdateSecs);
  if (log::enabled(log::Level::Info, kTarget)) {
    log::emit(log::Level::Info, kTarget,
              "auto-update loop started (mode=" + std::string(services::debug_name(mode)) + ", every " +
                  std::to_string(interval) + "s)");
  }
  services::spawn_detached([interval, mode] { services::auto_update_loop(interval, mode); });
}

}  // namespace

std::expected<void, common::ErrorChain> daemon_main(std::span<const std::string> args) {
  if (auto logs = paths::logs_dir()) install_panic_hook(*logs, kDaemonVersion);

  // The service entry owns the process: nothing else is parsed or started.
  if (has_service_switch(args)) return start_service_dispatcher();

  const Cli cli = parse_cli(args);
  std::optional<LogGuard> log_guard = init_logging(cli.mcp);
  services::record_process_started_at();

  start_heartbeat_if_configured();
  services::spawn_detached([] { services::report_pending_update(); });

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
  if (result) return 0;
  std::string report = result.error().report() + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace velmora::daemon
