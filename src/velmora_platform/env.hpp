#pragma once
// Environment variables read as text. A value that is not valid UTF-8 counts
// as absent, as it would on a platform whose environment is Unicode. Reads the
// live environment on every call; safe from several threads as long as nobody
// modifies the environment at the same time.
#include <optional>
#include <string>

namespace velmora::platform {

// The value when the variable is present and valid UTF-8 (possibly empty).
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// The value when the variable is present, valid UTF-8 and not empty: the rule
// for settings that name paths or keys.
[[nodiscard]] std::optional<std::string> env_nonempty(const char* name);

}  // namespace velmora::platform
