/*
 * Reports the running build, its update mode and target, and whether a newer release exists.
 * read_update_status fills in the local facts first, then asks an updater for a newer release and
 * adds it to the report; write_json turns the result into JSON.
 */
#include "velmora_daemon/operations/update_status.hpp"

#include "velmora_common/log.hpp"
#include "velmora_update/build_info.hpp"
#include "velmora_update/semver.hpp"

namespace velmora::daemon::operations {

UpdateStatusReport read_update_status(update::UpdaterOptions options) {
  constexpr std::string_view kTarget = "velmora_daemon::update";
  // Complete before any update check, so each early return below still hands back a usable report:
  // failures are logged at debug level and look the same to the caller as no update.
  UpdateStatusReport report{.current_version = std::string(update::kVersion),
                            .latest_version = std::nullopt,
                            .update_available = false,
                            .mode = background::auto_update_mode_from_env(),
                            .target_triple = std::string(update::kTargetTriple)};
  auto updater = update::Updater::create(update::update_base_url(), std::move(options));
  if (!updater) {
    VLOG_DEBUG(kTarget, "update status: could not build updater", log::disp("error", updater.error().message()));
    return report;
  }
  auto info = updater->check_for_update();
  if (!info) {
    VLOG_DEBUG(kTarget, "update status: check_for_update failed", log::disp("error", info.error().message()));
    return report;
  }
  // Two layers: the outer result held no error, and an empty inner value means no release was
  // offered, leaving the defaults.
  if (info->has_value()) {
    std::string latest = (*info)->version_text();
    report.update_available = update::is_newer_version(update::kVersion, latest);
    // The check answers only newer releases, so this always holds; the
    // guard keeps the running version out of latest_version regardless.
    if (report.update_available) report.latest_version = std::move(latest);
  }
  return report;
}

void write_json(common::JsonOut& out, const UpdateStatusReport& r) {
  out.begin_object();
  out.key("current_version").str(r.current_version).key("latest_version").opt_str(r.latest_version);
  out.key("update_available").boolean(r.update_available).key("mode").str(background::to_text(r.mode));
  out.key("target_triple").str(r.target_triple);
  out.end_object();
}

}  // namespace velmora::daemon::operations
