#pragma once
// Identity of the running process. Thread-safe.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform {

// The file name of the daemon's executable.
inline constexpr std::string_view kExecutableName = "velmora-daemon";

// Absolute path of the running executable (/proc/self/exe resolved); the
// error text is the OS reason.
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_exe_path();

// The current process identifier.
[[nodiscard]] std::uint32_t process_id();

}  // namespace velmora::platform
