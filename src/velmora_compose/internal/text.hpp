#pragma once
// Small text and file helpers of the composer.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::compose::internal {

[[nodiscard]] bool is_utf8(std::string_view s);
// The index after the scalar value starting at `pos` (one byte for an
// invalid sequence).
[[nodiscard]] std::size_t next_scalar_end(std::string_view s, std::size_t pos);
// A path's text for messages: its bytes as UTF-8, U+FFFD for bad sequences.
[[nodiscard]] std::string display_path(const std::filesystem::path& p);
// True when stat() (following links) succeeds.
[[nodiscard]] bool metadata_readable(const std::filesystem::path& p);

}  // namespace velmora::compose::internal
