#pragma once
// What the update_status tool reports: the running version, the newer
// release the channel offers for this build (if the check succeeds), the
// configured mode and the target triple. Never fails: a failed check is
// logged at DEBUG (target velmora_daemon::update) and reported as no
// release. Downloads nothing. Blocking; safe from several threads.
#include <optional>
#include <string>

#include "velmora_common/json_out.hpp"
#include "velmora_daemon/background/auto_update_mode.hpp"
#include "velmora_update/updater.hpp"

namespace velmora::daemon::operations {

struct UpdateStatusReport {
  std::string current_version;
  std::optional<std::string> latest_version;  // only ever a newer release
  bool update_available = false;
  background::AutoUpdateMode mode = background::AutoUpdateMode::Apply;
  std::string target_triple;
};

// Reads VELMORA_AUTO_UPDATE and runs one manifest check against
// update_base_url() with an updater built from `options` (its stop token
// ends the check early; the mode never steers it).
[[nodiscard]] UpdateStatusReport read_update_status(update::UpdaterOptions options = {});

// The members in declaration order, latest_version null when absent. Every
// text is ASCII (versions are SemVer, the triple and mode fixed names), so
// it never fails.
void write_json(common::JsonOut& out, const UpdateStatusReport& report);

}  // namespace velmora::daemon::operations
