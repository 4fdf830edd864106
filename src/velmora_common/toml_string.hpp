#pragma once
// TOML basic strings for the files we write (entry files, the index
// manifest): every quote, backslash and control character escaped, so no
// value can end its line or start a key of its own.
#include <string>
#include <string_view>

namespace velmora::common {

// `s` as a TOML basic string, quotes included. `s` must be valid UTF-8.
[[nodiscard]] std::string toml_basic_string(std::string_view s);

}  // namespace velmora::common
