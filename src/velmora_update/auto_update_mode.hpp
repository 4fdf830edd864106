#pragma once
// The self-update mode. Parsing VELMORA_AUTO_UPDATE is the host's
// (parse_auto_update_mode); the update attempt and the reports take the value.
#include <cstdint>
#include <string_view>

namespace velmora::update {

enum class AutoUpdateMode : std::uint8_t { Off, Check, Apply };

// "off", "check", "apply": the form in update_status, the heartbeat and the
// loop's start-up log line.
[[nodiscard]] constexpr std::string_view mode_text(AutoUpdateMode m) {
  switch (m) {
    case AutoUpdateMode::Off:
      return "off";
    case AutoUpdateMode::Check:
      return "check";
    case AutoUpdateMode::Apply:
      return "apply";
  }
  return "apply";
}

}  // namespace velmora::update
