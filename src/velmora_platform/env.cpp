/*
 * Reads environment variables as optional text, with the non-empty form built on the plain one.
 */
#include "velmora_platform/env.hpp"

#include <cstdlib>

#include "velmora_common/utf8.hpp"

namespace velmora::platform {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate getenv's pointer.
  std::string value(v);
  if (!common::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace velmora::platform
