/*
 * Renders an MlError as display text or as its log form, picking the wording by kind and filling
 * it from the fields kept by the worker error core.
 */
#include "velmora_ml/ml_error.hpp"

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_common/log.hpp"

namespace velmora::ml {

std::string MlError::message() const {
  switch (kind()) {
    case Kind::Spawn: return "failed to spawn ml worker at " + log::debug_quote(path()) + ": " + io_error()->text;
    case Kind::Io: return "io: " + io_error()->text;
    case Kind::Timeout: return "worker timed out after " + common::format_duration_short(timeout_after());
    case Kind::Remote: return "worker returned an error: " + detail();
    case Kind::Protocol: return "protocol violation: " + detail();
    case Kind::Decode: return "json: " + detail();
  }
  return {};
}

std::string MlError::debug() const {
  static constexpr std::string_view kNames[] = {"Spawn", "Io", "Timeout", "Remote", "Protocol", "Decode"};
  // Indexed by the enum's value, so kNames must stay in MlErrorKind's order: Remote is 3.
  return debug_as(kNames[static_cast<std::size_t>(kind())]);
}

}  // namespace velmora::ml
