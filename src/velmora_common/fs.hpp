#pragma once
// Small file helpers. Thread-safe (each call works on its own temporary).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::common {

// Writes `bytes` to a unique temporary sibling (`<name>.<random>.tmp`), syncs
// it and renames it over `path`, so readers and a crash see the old file or
// the new one, never half of it. The temporary is removed on failure. The
// error text names the path and the OS reason.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                                 std::string_view bytes);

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
