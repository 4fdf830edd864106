#include "velmora_paths/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::paths {
namespace {

using Opt = std::optional<std::string>;

struct Env {
  Opt root, library, local_app_data, home;
};

void apply(testing::ScopedEnv& env, const Env& e) {
  env.put("VELMORA_ROOT", e.root)
      .put("VELMORA_LIBRARY", e.library)
      .put("LOCALAPPDATA", e.local_app_data)
      .unset("XDG_DATA_HOME")
      .put("HOME", e.home);
}

std::string show(const std::expected<std::filesystem::path, common::ErrorChain>& r) {
  return r ? r->string() : "error: " + r.error().message();
}

TEST(Paths, EnvironmentCases) {
  const std::string err = "error: " + std::string(kBaseDirError);
  struct Row {
    const char* name;
    Env env;
    std::string root, library, secrets, logs;
  };
  const Row rows[] = {
      {"VELMORA_ROOT wins",
       {"/r", std::nullopt, "/lad", "/h"}, "/r", "/r/library", "/r/secrets.toml", "/r/logs"},
      {"empty VELMORA_ROOT falls back to the app-data folder",
       {"", std::nullopt, "/lad", "/h"}, "/lad/velmora", "/lad/velmora/library", "/lad/velmora/secrets.toml",
       "/lad/velmora/logs"},
      {"non-UTF-8 VELMORA_ROOT counts as unset",
       {"/r\xFF", std::nullopt, "/lad", "/h"}, "/lad/velmora", "/lad/velmora/library", "/lad/velmora/secrets.toml",
       "/lad/velmora/logs"},
      {"relative root taken as given",
       {"data", std::nullopt, std::nullopt, std::nullopt}, "data", "data/library", "data/secrets.toml", "data/logs"},
      {"trailing separator gets no second one",
       {"/r/", std::nullopt, std::nullopt, std::nullopt}, "/r/", "/r/library", "/r/secrets.toml", "/r/logs"},
      {"VELMORA_LIBRARY unrelated to the root",
       {"/r", "/lib", std::nullopt, std::nullopt}, "/r", "/lib", "/r/secrets.toml", "/r/logs"},
      {"empty VELMORA_LIBRARY counts as unset",
       {"/r", "", std::nullopt, std::nullopt}, "/r", "/r/library", "/r/secrets.toml", "/r/logs"},
      {"HOME gives the default app-data folder",
       {std::nullopt, std::nullopt, std::nullopt, "/h"}, "/h/.local/share/velmora",
       "/h/.local/share/velmora/library", "/h/.local/share/velmora/secrets.toml", "/h/.local/share/velmora/logs"},
      {"no base directory at all", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, err, err, err, err},
      {"library set but no base directory", {std::nullopt, "/lib", std::nullopt, std::nullopt}, err, err, err, err},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScopedEnv env;
    apply(env, row.env);
    EXPECT_EQ(show(root_dir()), row.root);
    EXPECT_EQ(show(library_dir()), row.library);
    EXPECT_EQ(show(secrets_path()), row.secrets);
    EXPECT_EQ(show(logs_dir()), row.logs);
  }
}

TEST(Paths, NothingIsCreated) {
  const test_support::TempDir tmp("paths");
  const auto root = tmp / "root";
  testing::ScopedEnv env;
  apply(env, {root.string(), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(root_dir() && library_dir() && secrets_path() && logs_dir());
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace velmora::paths
