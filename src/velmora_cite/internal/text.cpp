#include "velmora_cite/internal/text.hpp"

#include "velmora_common/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::cite::internal {

namespace {

// Length of the valid sequence starting at s[i], or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    auto n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

CiteError io_error(std::string_view what, const std::filesystem::path& p, int err) {
  std::string msg(what);
  msg += " ";
  msg += p.string();
  msg += ": ";
  msg += std::strerror(err);
  msg += " (os error " + std::to_string(err) + ")";
  return CiteError::Io{InnerError{std::move(msg), err}};
}

CiteError io_error(std::string_view what, const std::filesystem::path& p, std::string_view reason) {
  std::string msg(what);
  msg += " ";
  msg += p.string();
  msg += ": ";
  msg += reason;
  return CiteError::Io{InnerError{std::move(msg), 0}};
}

std::expected<std::string, CiteError> read_text_file(const std::filesystem::path& p) {
  auto bytes = common::read_file_bytes(p);
  if (!bytes) return std::unexpected(io_error(bytes.error().opening ? "cannot open" : "cannot read", p, bytes.error().err));
  std::string out = std::move(*bytes);
  if (!valid_utf8(out)) return std::unexpected(io_error("cannot read", p, "stream did not contain valid UTF-8"));
  return out;
}

}  // namespace velmora::cite::internal
