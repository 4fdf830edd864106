/*
 * Joins fixed folder names onto a home folder and picks that home by a separate fallback chain for
 * each reader, so one environment can send two readers to different homes.
 */
#include "velmora_paths/home.hpp"

#include <cstdlib>

#include "velmora_platform/env.hpp"
#include "velmora_platform/known_folders.hpp"

namespace velmora::paths {

namespace fs = std::filesystem;

fs::path velmora_home_dir(const fs::path& home) { return home / ".velmora"; }
fs::path code_indexes_dir(const fs::path& home) { return velmora_home_dir(home) / "rust"; }
fs::path lean_stores_dir(const fs::path& home) { return velmora_home_dir(home) / "lean"; }

fs::path code_index_home() { return platform::user_profile_dir().value_or(fs::path("/root")); }

fs::path lean_home_from(const std::optional<std::string>& userprofile, const std::optional<fs::path>& profile_folder,
                        const std::optional<std::string>& home) {
  // An empty USERPROFILE falls through, but an empty HOME is taken: with no profile folder either,
  // the home is then an empty path and lean_stores_dir turns it into the relative `.velmora/lean`.
  if (userprofile && !userprofile->empty()) return *userprofile;
  if (profile_folder) return *profile_folder;
  if (home) return *home;
  return "/";
}

fs::path lean_home_dir() {
  return lean_home_from(platform::env_text("USERPROFILE"), platform::user_profile_dir(), platform::env_text("HOME"));
}

std::optional<fs::path> composer_home() {
  // Read with getenv because env_text gives nothing for a value that is not UTF-8, while this path
  // keeps any bytes.
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return fs::path(home);
}

ComposerRoots composer_roots() {
  const fs::path home = composer_home().value_or(fs::path("/"));
  return {code_indexes_dir(home), lean_stores_dir(home)};
}

fs::path library_sync_root() {
  if (auto library = platform::env_text("VELMORA_LIBRARY")) return fs::path(*library);
  return velmora_home_dir(platform::env_text("HOME").value_or(".")) / "library";
}

}  // namespace velmora::paths
