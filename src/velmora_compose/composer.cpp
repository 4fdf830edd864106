/*
 * Supplies the composer's environment switch for leaving out the total time, and the conversion of
 * clock spans to milliseconds.
 */
#include "velmora_compose/composer.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace velmora::compose {

bool deterministic_mode_enabled() {
  const char* v = std::getenv("VELMORA_DETERMINISTIC");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  // A reversed span must end here: cast to unsigned, -1 ms would become a huge count.
  if (end <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(ms);
}

}  // namespace velmora::compose
