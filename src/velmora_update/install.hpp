#pragma once
// Installing the binaries of a verified release tarball beside the running
// executable. Blocking; installs are serialised process-wide.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_update/update_error.hpp"

namespace velmora::update {

struct FoundBinary {
  std::string name;  // "velmora-daemon" or "velmora"
  std::string content;
};

// Reads a gzip-compressed tar archive from memory and returns, in archive
// order, every non-empty regular file whose last path component is one of
// the binary names (links, directories and everything else are skipped).
// TarballExtraction for a gzip, tar or read fault, a stream that is not gzip,
// or a binary larger than `max_binary_bytes`.
[[nodiscard]] std::expected<std::vector<FoundBinary>, UpdateError> read_tarball_binaries(
    std::string_view tarball, std::uint64_t max_binary_bytes);

struct InstallOptions {
  // The running executable (platform::current_exe_path); absent when it
  // can't be determined, in which case no target counts as running.
  std::optional<std::filesystem::path> running_exe;
  std::uint64_t max_binary_bytes = 1ull << 30;
};

// Reads the whole tarball first, then writes each binary to a staging file
// ".velmora-update-XXXXXX.tmp" in `install_dir` (exclusive creation, mode
// 0755, synced) and renames it onto `<install_dir>/<name>`; the running
// executable is replaced so the process keeps its old image. Returns the
// installed names in archive order. Errors: TarballExtraction, NoBinary, Io
// (create, write or rename), SelfReplace. Binaries installed before a later
// failure stay; no staging file is left behind.
[[nodiscard]] std::expected<std::vector<std::string>, UpdateError> install_update(
    std::string_view tarball, const std::filesystem::path& install_dir, const InstallOptions& options = {});

// Returns once no install is being written: the host calls it before the
// process exits so an update is never cut off half-way.
void wait_for_install();

}  // namespace velmora::update
