#pragma once
// Small path helpers of the composer.
#include <filesystem>
#include <string>

namespace velmora::compose::internal {

// A path's text for messages: its bytes as UTF-8, U+FFFD for bad sequences.
[[nodiscard]] std::string display_path(const std::filesystem::path& p);
// True when stat() (following links) succeeds.
[[nodiscard]] bool metadata_readable(const std::filesystem::path& p);

}  // namespace velmora::compose::internal
