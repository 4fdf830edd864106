#pragma once
// Text checks that stand in for the operating system's string conversions:
// values from the environment or the command line count as text only when
// they are valid UTF-8. Pure functions; thread-safe.
#include <string_view>

namespace velmora::platform {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view bytes);

// `text` without leading and trailing Unicode White_Space. Bytes that are not
// valid UTF-8 are never trimmed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace velmora::platform
