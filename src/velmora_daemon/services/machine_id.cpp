/*
 * Supplies the machine id: the stored one if it can be used, else a new UUID written for the next
 * start. When the root directory is unknown or the new id cannot be saved, an id built from the
 * host name is returned instead, so callers get no error.
 */
#include "velmora_daemon/services/machine_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "velmora_common/fs.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/random.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_paths/paths.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::daemon::services {

namespace {

constexpr const char* kTarget = "velmora_daemon::machine_id";

// Created or truncated, then written; the error text is the OS reason.
std::expected<void, std::string> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(path.string() + ": " + std::strerror(err));
    }
    // A write may take fewer bytes than asked: with 20 of 37 written, the loop goes on with the
    // last 17.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close() can still report a failed write, so success is claimed only after it.
  if (::close(fd) != 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  return {};
}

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
  // A missing, unreadable, non-UTF-8 or blank file falls through to a new id, which replaces its
  // content.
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
  if (auto w = write_in_place(file, id + "\n"); !w) {
    VLOG_WARN(kTarget, "could not write machine-id file; using ephemeral id", log::disp("error", w.error()));
    // The unsaved UUID is dropped, since it would differ at each start; the host-based id stays
    // the same while the environment does.
    return ephemeral_machine_id();
  }
  return id;
}

}  // namespace velmora::daemon::services
