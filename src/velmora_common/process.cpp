#include "velmora_common/process.hpp"

#include <cstring>

#include "velmora_common/log.hpp"

namespace velmora::common {

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{err, text};
}

IoError IoError::from(const std::error_code& ec) { return IoError{ec.value(), ec.message()}; }

IoError IoError::other(std::string text) { return IoError{0, std::move(text)}; }

std::string IoError::debug() const {
  return "IoError { code: " + std::to_string(code) + ", text: " + log::debug_quote(text) + " }";
}

}  // namespace velmora::common
