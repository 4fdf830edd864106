#pragma once
// The user's known folders, as the daemon's base directories and the code
// index roots need them. Nothing is created or checked on disk. Reads the
// environment on every call (see env.hpp for the thread rule).
#include <filesystem>
#include <optional>

namespace velmora::platform {

// The local application-data folder: $LOCALAPPDATA, else $XDG_DATA_HOME when
// it is absolute, else $HOME/.local/share. Each variable counts only when
// present, valid UTF-8 and not empty. Absent when none applies.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data_dir();

// The user-profile folder: $USERPROFILE, else $HOME, else the home directory
// of the current user's passwd entry. Absent when none applies.
[[nodiscard]] std::optional<std::filesystem::path> user_profile_dir();

}  // namespace velmora::platform
