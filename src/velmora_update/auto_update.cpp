/*
 * Runs an update attempt as one straight sequence in which each step needs the result of the one
 * before, and a failure logs and returns. Telemetry follows the same path: update_detected once a
 * newer release is found, apply_start before the download, and apply_failure when download,
 * verification or installation fails. The pending-update record is written last, so an attempt
 * that stopped early leaves none from here.
 */
#include "velmora_update/auto_update.hpp"

#include "velmora_common/log.hpp"
#include "velmora_platform/process_identity.hpp"

namespace velmora::update {

namespace {

constexpr std::string_view kLog = "velmora_daemon::autoupdate";

// Two names give "[", the first quoted, ", ", the second quoted, "]"; an empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += log::debug_quote(names[i]);
  }
  return out + "]";
}

}  // namespace

void auto_update_attempt(AutoUpdateMode mode, const AttemptContext& ctx) {
  auto updater = Updater::create(update_base_url(), ctx.updater);
  if (!updater) {
    VLOG_WARN(kLog, "could not build updater; skipping auto-update attempt",
              log::disp("error", updater.error().message()));
    return;
  }
  auto info = updater->check_for_update();
  if (!info) {
    VLOG_WARN(kLog, "auto-update check failed; will retry next tick", log::disp("error", info.error().message()));
    return;
  }
  // Two layers: the outer expected, handled above, says whether the check worked; the inner
  // optional is empty when there is nothing newer to install.
  if (!info->has_value()) {
    VLOG_DEBUG(kLog, "up to date; no auto-update needed");
    return;
  }
  // A reference into `info`, which therefore has to live until the download is done.
  const UpdateInfo& release = **info;
  const std::string version = release.version_text();
  // Fills in what the events of this attempt share, so a call names only its kind and, for a
  // failure, the error text.
  auto event = [&](std::string_view kind, std::optional<std::string_view> error = std::nullopt) {
    send_telemetry_event(
        {.kind = kind, .from_version = kVersion, .to_version = version, .error = error, .target_triple = kTargetTriple},
        ctx.machine_id);
  };

  event("update_detected");
  if (mode != AutoUpdateMode::Apply) {
    VLOG_INFO(kLog, "update " + version + " available; VELMORA_AUTO_UPDATE=check so not applying",
              log::disp("version", version));
    return;
  }
  event("apply_start");
  // Downloading and verifying are one call, so install_update below is reached only with a tarball
  // that passed both.
  auto tarball = updater->download_and_verify(release);
  if (!tarball) {
    const std::string error = tarball.error().message();
    VLOG_ERROR(kLog, "auto-update download or verification failed; not applying", log::disp("error", error));
    event("apply_failure", error);
    return;
  }
  auto exe = ctx.current_exe ? ctx.current_exe() : platform::current_exe_path();
  if (!exe) {
    VLOG_ERROR(kLog, "could not resolve current executable; not applying", log::disp("error", exe.error()));
    return;
  }
  // A bare file name has an empty parent path, which would leave install_update without a real
  // directory to write into.
  if (!exe->has_parent_path()) {
    VLOG_ERROR(kLog, "could not resolve install directory from current executable; not applying",
               log::path("exe", *exe));
    return;
  }
  auto installed =
      install_update(*tarball, exe->parent_path(), {.running_exe = *exe, .max_binary_bytes = ctx.max_binary_bytes});
  if (!installed) {
    const std::string error = installed.error().message();
    VLOG_ERROR(kLog, "auto-update install failed; not restarting", log::disp("error", error));
    event("apply_failure", error);
    return;
  }
  VLOG_INFO(kLog, "auto-update applied; restarting daemon to load the new binary", log::disp("version", version),
            log::disp("installed", quoted_list(*installed)));
  // Recorded only after the install succeeded, with the running version first and the installed
  // one second.
  record_pending_update(kVersion, version);
  log_update_installed();
}

}  // namespace velmora::update
