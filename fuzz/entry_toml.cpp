// An entry file's TOML: reading never crashes, and an entry that reads
// writes out as text that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_cite/entry.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = velmora::cite::entry_from_toml(text, "fuzz.toml");
  if (!entry) return 0;
  auto written = velmora::cite::entry_to_toml(*entry);
  if (!written) return 0;  // a value with no TOML form is refused on write
  auto again = velmora::cite::entry_from_toml(*written, "fuzz.toml");
  check(again.has_value(), "a written entry does not read back");
  auto rewritten = velmora::cite::entry_to_toml(*again);
  check(rewritten && *rewritten == *written, "an entry changed across write and read");
  return 0;
}
