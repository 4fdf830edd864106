#pragma once
// What this build is, in one place: the version compared with releases and
// reported by telemetry, the heartbeat, feedback and update_status, and the
// platform triple, os and arch those report. The release key, release
// channel, cloud API base and project page are build settings (CMake cache
// variables of velmora_update).
#include <array>
#include <cstdint>
#include <string_view>

namespace velmora::update {

inline constexpr std::string_view kVersion = "0.1.2";
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kArch = "x86_64";

// File names of the daemon binaries inside a release tarball.
inline constexpr std::array<std::string_view, 2> kBinaryNames = {"velmora-daemon", "velmora"};

// The Ed25519 public key release signatures are checked against (no secret).
[[nodiscard]] const std::array<std::uint8_t, 32>& release_public_key();
// The release channel used when VELMORA_UPDATE_URL is not set.
[[nodiscard]] std::string_view builtin_release_base();
// The cloud API base used when VELMORA_API_URL is not set.
[[nodiscard]] std::string_view builtin_api_base();
// The project's web address, named in user agents.
[[nodiscard]] std::string_view project_page();

}  // namespace velmora::update
