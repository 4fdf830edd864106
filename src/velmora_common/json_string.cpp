/*
 * Copies text in unescaped runs, breaking a run only where a byte needs an escape.
 */
#include "velmora_common/json_string.hpp"

namespace velmora::common {

void append_json_string(std::string& out, std::string_view s, JsonStringStyle style) {
  const char* hex = style.upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, UTF-8 bytes would otherwise be negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && (c != 0x7F || !style.escape_del)) continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Only bytes up to 0x7F get here, so two digits suffice: 0x1F gives 1, then f.
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  // An empty tail is fine: run is then at most s.size().
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

}  // namespace velmora::common
