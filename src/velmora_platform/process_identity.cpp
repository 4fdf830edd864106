/*
 * Answers who the running process is, by asking the kernel for its executable path and its id.
 */
#include "velmora_platform/process_identity.hpp"

#include <unistd.h>

#include <system_error>

namespace velmora::platform {

std::expected<std::filesystem::path, std::string> current_exe_path() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace velmora::platform
