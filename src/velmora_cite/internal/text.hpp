#pragma once
// UTF-8 checks, file reading and I/O error values shared by the library
// code.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_cite/error.hpp"

namespace velmora::cite::internal {

[[nodiscard]] bool valid_utf8(std::string_view s) noexcept;
// `s` with every byte that does not start a valid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);

// CiteError::Io whose inner message is "<what> <path>: <reason> (os error N)".
[[nodiscard]] CiteError io_error(std::string_view what, const std::filesystem::path& p, int err);
[[nodiscard]] CiteError io_error(std::string_view what, const std::filesystem::path& p, std::string_view reason);

}  // namespace velmora::cite::internal

namespace velmora::cite::internal {

// The whole file, which must be valid UTF-8; CiteError::Io otherwise.
[[nodiscard]] std::expected<std::string, CiteError> read_text_file(const std::filesystem::path& p);

}  // namespace velmora::cite::internal
