#pragma once
// One auto-update attempt: check the release channel, report what it finds,
// and in mode apply download, verify and install beside the running
// executable and record the pending-update marker. The loop that runs it on
// a timer is the host's. Blocking; never fails (every failure is logged,
// target velmora_daemon::autoupdate, and ends the attempt).
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "velmora_update/auto_update_mode.hpp"
#include "velmora_update/install.hpp"
#include "velmora_update/telemetry.hpp"
#include "velmora_update/updater.hpp"

namespace velmora::update {

struct AttemptContext {
  MachineIdSource machine_id;
  // Key, limits and stop token of the updater built for the attempt.
  UpdaterOptions updater;
  std::uint64_t max_binary_bytes = InstallOptions{}.max_binary_bytes;
  // The running executable's path; defaults to the platform's.
  std::function<std::expected<std::filesystem::path, std::string>()> current_exe;
};

// Mode Off is treated like Check: nothing is ever installed without Apply.
void auto_update_attempt(AutoUpdateMode mode, const AttemptContext& context);

}  // namespace velmora::update
