#pragma once
// The stores that sibling tools keep under a home folder, and the home each
// of their readers takes. The layout under a home is one (".velmora", with
// "rust" for the code indexes, "lean" for the Lean stores, "library" for a
// library); the readers find their home by rules of their own, each named
// here. These only compute paths: nothing is created, opened or checked.
// They read the environment on every call; thread-safe while nobody
// modifies it (velmora_platform/env.hpp).
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::paths {

// <home>/.velmora: where the sibling tools keep their stores.
[[nodiscard]] std::filesystem::path velmora_home_dir(const std::filesystem::path& home);
// <home>/.velmora/rust: the code indexes, one folder per workspace root.
[[nodiscard]] std::filesystem::path code_indexes_dir(const std::filesystem::path& home);
// <home>/.velmora/lean: the Lean stores, one folder per project.
[[nodiscard]] std::filesystem::path lean_stores_dir(const std::filesystem::path& home);

// The code indexes' home: the user-profile folder (velmora_platform's
// known folders), else "/root".
[[nodiscard]] std::filesystem::path code_index_home();

// The Lean stores' home when a claim's evidence names a declaration:
// $USERPROFILE when set and not empty, else the user-profile folder, else
// $HOME when set (an empty value gives an empty, relative path), else "/".
[[nodiscard]] std::filesystem::path lean_home_dir();
// That rule over given inputs (each absent when unset or not UTF-8).
[[nodiscard]] std::filesystem::path lean_home_from(const std::optional<std::string>& userprofile,
                                                   const std::optional<std::filesystem::path>& profile_folder,
                                                   const std::optional<std::string>& home);

// The composer's home: $HOME as the system gives it, any bytes; absent when
// unset. $USERPROFILE is not consulted.
[[nodiscard]] std::optional<std::filesystem::path> composer_home();

// The composer's code and Lean roots, under composer_home() or, when HOME
// is unset, under "/".
struct ComposerRoots {
  std::filesystem::path code;  // <home>/.velmora/rust
  std::filesystem::path lean;  // <home>/.velmora/lean
};
[[nodiscard]] ComposerRoots composer_roots();

// The library the REST start-up syncs: $VELMORA_LIBRARY as given when it is
// set and valid UTF-8, even empty; else $HOME (as given, "." when unset or
// not UTF-8) joined with ".velmora" and "library". Not library_dir.
[[nodiscard]] std::filesystem::path library_sync_root();

}  // namespace velmora::paths
