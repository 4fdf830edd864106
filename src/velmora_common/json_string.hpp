#pragma once
// The one writer of quoted JSON strings for text whose bytes are kept:
// canonical JSON (its bytes feed content hashes), the dense index's id map,
// and TOML basic strings, which take the same escapes.
#include <string>
#include <string_view>

namespace velmora::common {

// How a character that has no short escape is spelt as \uXXXX.
struct JsonStringStyle {
  bool escape_del = false;  // U+007F escaped too (TOML asks for it; JSON does not)
  bool upper_hex = false;   // \u001F rather than \u001f
};

// Appends `s` in double quotes: quote, backslash and every character below
// U+0020 escaped (\b \t \n \f \r where they have a short form), all other
// bytes, UTF-8 sequences included, as they are.
void append_json_string(std::string& out, std::string_view s, JsonStringStyle style = {});

}  // namespace velmora::common
