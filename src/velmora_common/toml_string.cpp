/*
 * Hands the work to the JSON string writer, with DEL escaped as well and upper-case hex digits.
 */
#include "velmora_common/toml_string.hpp"

#include "velmora_common/json_string.hpp"

namespace velmora::common {

std::string toml_basic_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_string(out, s, {.escape_del = true, .upper_hex = true});
  return out;
}

}  // namespace velmora::common
