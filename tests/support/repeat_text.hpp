#pragma once
// `s` written `n` times: the hostile inputs of the nesting tests ("[" x 1280).
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::test_support {

inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace velmora::test_support
