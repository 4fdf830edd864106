#pragma once
// File reading and I/O error values shared by the library code.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_cite/error.hpp"

namespace velmora::cite::internal {

// CiteError::Io whose inner message is "<what> <path>: <reason> (os error N)".
[[nodiscard]] CiteError io_error(std::string_view what, const std::filesystem::path& p, int err);
[[nodiscard]] CiteError io_error(std::string_view what, const std::filesystem::path& p, std::string_view reason);

}  // namespace velmora::cite::internal

namespace velmora::cite::internal {

// The whole file, which must be valid UTF-8; CiteError::Io otherwise.
[[nodiscard]] std::expected<std::string, CiteError> read_text_file(const std::filesystem::path& p);

}  // namespace velmora::cite::internal
