/*
 * Builds the debug text of worker errors from their parts. Paths and details go through
 * log::debug_quote, while I/O errors supply their own debug form, nested inside the Spawn or Io
 * wrapper.
 */
#include "velmora_common/worker_error.hpp"

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_common/log.hpp"

namespace velmora::common {

std::string worker_spawn_debug(std::string_view path, const IoError& source) {
  return "Spawn { path: " + log::debug_quote(path) + ", source: " + source.debug() + " }";
}

std::string worker_io_debug(const IoError& source) { return "Io(" + source.debug() + ")"; }

std::string worker_timeout_debug(std::chrono::nanoseconds after) {
  return "Timeout(" + format_duration_short(after) + ")";
}

std::string worker_text_debug(std::string_view name, std::string_view detail) {
  return std::string(name) + "(" + log::debug_quote(detail) + ")";
}

}  // namespace velmora::common
