#pragma once
// Small file helpers: whole-file reads and temporary names. Writes that a
// crash must not cut are in atomic_file.hpp. Thread-safe.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora_common/atomic_file.hpp"

namespace velmora::common {

// Why a whole-file read failed: the errno, and whether the open (rather than
// a later read) failed, so callers can keep their own error texts.
struct FileReadFailure {
  int err = 0;
  bool opening = false;
};

// Whole file as bytes, read straight into the result: sized from fstat and
// grown geometrically if the file is longer, with no bounce buffer and no
// zero-fill.
[[nodiscard]] std::expected<std::string, FileReadFailure> read_file_bytes(const std::filesystem::path& path);

// Whole file as bytes; the error text names the path and the OS reason.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// A unique temporary sibling name for `path` (not created).
[[nodiscard]] std::filesystem::path temp_sibling(const std::filesystem::path& path);

}  // namespace velmora::common
