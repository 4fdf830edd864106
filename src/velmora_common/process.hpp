#pragma once
// Child processes over POSIX: the workers' piped stdin/stdout and the
// captured-output run used by claim verification.
#include <string>
#include <system_error>

namespace velmora::common {

// An I/O failure as the caller reports it: the OS error number (0 when the
// failure did not come from the OS) and its display text.
struct IoError {
  int code = 0;
  std::string text;

  // strerror text of `err`.
  [[nodiscard]] static IoError from_errno(int err);
  [[nodiscard]] static IoError from(const std::error_code& ec);
  // A failure with no OS error behind it, such as bytes that are not UTF-8.
  [[nodiscard]] static IoError other(std::string text);
  // `IoError { code: 2, text: "No such file or directory" }`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace velmora::common
