// One JSON text as a protocol line carries it: parsing never crashes, and
// what parses writes out and reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_daemon/mcp/json_text.hpp"

namespace mcp = velmora::daemon::mcp;
using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = mcp::parse_json_text(text);
  if (!parsed) return 0;
  for (const auto& d : parsed->duplicates) {
    (void)mcp::pointer_token(d.key);
    (void)mcp::duplicates_below(parsed->duplicates, d.parent);
  }
  auto written = mcp::write_json_text(parsed->value);
  if (!written) return 0;  // a string that is not UTF-8
  auto again = mcp::parse_json_text(*written);
  check(again.has_value(), "written JSON does not parse");
  check(again->duplicates.empty(), "written JSON repeats a member");
  check(again->value == parsed->value, "JSON changed across write and read");
  auto rewritten = mcp::write_json_text(again->value);
  check(rewritten && *rewritten == *written, "writing is not stable");
  return 0;
}
