/*
 * Yields an identifier that stays the same across runs when it can be stored under the root
 * directory. A stored value is preferred, then a fresh UUID that must reach the disk before it is
 * returned; if that fails, a name built from the environment stands in.
 */
#include "velmora_daemon/background/machine_id.hpp"

#include <system_error>

#include "velmora_common/atomic_file.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/random.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_paths/paths.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::daemon::background {

namespace {

constexpr const char* kTarget = "velmora_daemon::machine_id";

}  // namespace

std::string ephemeral_machine_id() {
  auto host = platform::env_text("COMPUTERNAME");
  if (!host) host = platform::env_text("HOSTNAME");
  return "ephemeral-" + host.value_or("unknown");
}

std::string load_or_create_machine_id() {
  auto root = paths::root_dir();
  if (!root) {
    VLOG_WARN(kTarget, "home directory unknown; using ephemeral machine-id");
    return ephemeral_machine_id();
  }
  auto file = *root / "machine-id";
  // An unreadable, ill-formed or blank file falls through to creation, so its content gets
  // replaced.
  if (auto text = common::read_file(file); text && common::is_valid_utf8(*text)) {
    auto id = common::trim_white_space(*text);
    if (!id.empty()) return std::string(id);
  }

  std::string id = common::uuid_v4();
  std::error_code ec;
  std::filesystem::create_directories(*root, ec);
  if (ec) {
    VLOG_WARN(kTarget, "could not create ~/.velmora for machine-id; using ephemeral id",
              log::disp("error", ec.message()));
    return ephemeral_machine_id();
  }
  // The line feed is trimmed off on the next read, so both paths return the same text.
  if (auto w = common::write_file_atomic(file, id + "\n"); !w) {
    VLOG_WARN(kTarget, "could not write machine-id file; using ephemeral id", log::disp("error", w.error().text()));
    // The new UUID is dropped here because a later call could not find it again.
    return ephemeral_machine_id();
  }
  return id;
}

}  // namespace velmora::daemon::background
