/*
 * Reads text files whole and builds the Io errors for them, with the system's errno where there is
 * one.
 */
#include "velmora_cite/internal/text.hpp"

#include "velmora_common/fs.hpp"
#include "velmora_common/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::cite::internal {

CiteError io_error(std::string_view what, const std::filesystem::path& p, int err) {
  std::string msg(what);
  msg += " ";
  msg += p.string();
  msg += ": ";
  msg += std::strerror(err);
  msg += " (os error " + std::to_string(err) + ")";
  return CiteError::Io{InnerError{std::move(msg), err}};
}

// No errno stands behind this reason, so the stored code is 0 and the message has no "(os error
// N)" suffix.
CiteError io_error(std::string_view what, const std::filesystem::path& p, std::string_view reason) {
  std::string msg(what);
  msg += " ";
  msg += p.string();
  msg += ": ";
  msg += reason;
  return CiteError::Io{InnerError{std::move(msg), 0}};
}

// A failed open and a failed read differ only in wording and both keep the errno; invalid UTF-8
// takes the overload without one.
std::expected<std::string, CiteError> read_text_file(const std::filesystem::path& p) {
  auto bytes = common::read_file_bytes(p);
  if (!bytes) return std::unexpected(io_error(bytes.error().opening ? "cannot open" : "cannot read", p, bytes.error().err));
  std::string out = std::move(*bytes);
  if (!common::is_valid_utf8(out)) return std::unexpected(io_error("cannot read", p, "stream did not contain valid UTF-8"));
  return out;
}

}  // namespace velmora::cite::internal
