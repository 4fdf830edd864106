/*
 * Derives the daemon's folders from root_dir, whose failure the dependent functions hand on
 * unchanged; model_cache_dir stands apart, with its own variable and an absent value in place of
 * an error.
 */
#include "velmora_paths/paths.hpp"

#include <cstdlib>

#include "velmora_platform/env.hpp"
#include "velmora_platform/known_folders.hpp"

namespace velmora::paths {

std::expected<std::filesystem::path, common::ErrorChain> root_dir() {
  if (auto root = platform::env_nonempty("VELMORA_ROOT")) return std::filesystem::path(*root);
  if (auto app_data = platform::local_app_data_dir()) return *app_data / "velmora";
  return std::unexpected(common::ErrorChain(std::string(kBaseDirError)));
}

std::expected<std::filesystem::path, common::ErrorChain> library_dir() {
  auto library = platform::env_nonempty("VELMORA_LIBRARY");
  // Resolved before `library` is looked at: testing the override first would let it hide the
  // base-directory error.
  auto root = root_dir();
  if (!root) return root;
  if (library) return std::filesystem::path(*library);
  return *root / "library";
}

std::expected<std::filesystem::path, common::ErrorChain> secrets_path() {
  auto root = root_dir();
  if (!root) return root;
  return *root / "secrets.toml";
}

std::expected<std::filesystem::path, common::ErrorChain> logs_dir() {
  auto root = root_dir();
  if (!root) return root;
  return *root / "logs";
}

std::optional<std::filesystem::path> model_cache_dir() {
  // Tests for presence only, so an empty value gives an empty path here, whereas root_dir passes
  // over an empty VELMORA_ROOT.
  if (const char* cache = std::getenv(kModelCacheEnv)) return std::filesystem::path(cache);
  if (auto app_data = platform::local_app_data_dir()) return *app_data / "velmora" / "models";
  return std::nullopt;
}

}  // namespace velmora::paths
