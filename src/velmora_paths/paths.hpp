#pragma once
// Where the daemon keeps its files: the base directories under the root,
// and the model cache (the home-folder rules are home.hpp's). These only
// compute paths: nothing is created, opened or checked. The environment is
// read on every call, so a change is seen by the next one. Thread-safe
// while the environment is not being modified.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "velmora_common/error_chain.hpp"

namespace velmora::paths {

inline constexpr std::string_view kBaseDirError =
    "cannot determine the velmora base directory; set VELMORA_ROOT to an explicit path";

// $VELMORA_ROOT as given (present, valid UTF-8, not empty), else the local
// application-data folder joined with "velmora"; else the base-directory error.
[[nodiscard]] std::expected<std::filesystem::path, common::ErrorChain> root_dir();

// $VELMORA_LIBRARY as given (same rule), else <root>/library. Fails with the
// base-directory error whenever root_dir does, even when VELMORA_LIBRARY is set.
[[nodiscard]] std::expected<std::filesystem::path, common::ErrorChain> library_dir();

// <root>/secrets.toml, or the base-directory error.
[[nodiscard]] std::expected<std::filesystem::path, common::ErrorChain> secrets_path();

// <root>/logs, or the base-directory error.
[[nodiscard]] std::expected<std::filesystem::path, common::ErrorChain> logs_dir();

// The embedding model's cache: $VELMORA_MODEL_CACHE when set (any value,
// used as a path), else the local application-data folder joined with
// "velmora/models"; absent when there is neither. Not under the root.
inline constexpr const char* kModelCacheEnv = "VELMORA_MODEL_CACHE";
[[nodiscard]] std::optional<std::filesystem::path> model_cache_dir();

}  // namespace velmora::paths
