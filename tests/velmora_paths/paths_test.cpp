/*
 * Checks how the root, library, secrets and log paths and the model cache folder follow from
 * environment variables, and that asking for the first four creates nothing on disk. A ScopedEnv
 * puts each row's variables in place and restores them before the next row. The library, secrets
 * and logs depend on the root: when no base directory is found they give the same error, even with
 * VELMORA_LIBRARY set. The model cache differs, since its own variable is enough without any base
 * directory.
 */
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

// Rows fill this by position, so the order of the fields matters: {"", std::nullopt, "/lad", "/h"}
// is an empty root, no library, then /lad and /h.
struct Env {
  Opt root, library, local_app_data, home;
};

// XDG_DATA_HOME is removed for every row, because a value inherited from the machine would come
// before HOME and change the row that expects /h/.local/share/velmora.
void apply(testing::ScopedEnv& env, const Env& e) {
  env.put("VELMORA_ROOT", e.root)
      .put("VELMORA_LIBRARY", e.library)
      .put("LOCALAPPDATA", e.local_app_data)
      .unset("XDG_DATA_HOME")
      .put("HOME", e.home);
}

// Turns a path or a failure into one string, so a single column of a table can expect either. The
// prefix keeps an error text from passing for a path.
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
  // With VELMORA_ROOT set to /r/ the root itself keeps its separator, while the library is
  // /r/library. The checks compare strings, so /r//library would fail.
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

// The local application-data folder under the root and the model cache:
// LOCALAPPDATA, else an absolute XDG_DATA_HOME (a relative one is ignored),
// else HOME/.local/share. The model cache's own variable is any value.
TEST(Paths, DataFolderCases) {
  const std::string err = "error: " + std::string(kBaseDirError);
  struct Row {
    const char* name;
    Opt local_app_data, xdg, home, model_cache;
    std::string root;
    // Absent means that model_cache_dir() gives no folder. That is not the same as an empty path,
    // which the row with an empty VELMORA_MODEL_CACHE expects.
    std::optional<std::string> cache;
  };
  const Row rows[] = {
      {"LOCALAPPDATA over XDG_DATA_HOME", "/lad", "/x", "/h", std::nullopt, "/lad/velmora", "/lad/velmora/models"},
      {"an absolute XDG_DATA_HOME over HOME", std::nullopt, "/x", "/h", std::nullopt, "/x/velmora",
       "/x/velmora/models"},
      {"a relative XDG_DATA_HOME is ignored", std::nullopt, "x", "/h", std::nullopt, "/h/.local/share/velmora",
       "/h/.local/share/velmora/models"},
      {"an empty XDG_DATA_HOME is unset", std::nullopt, "", "/h", std::nullopt, "/h/.local/share/velmora",
       "/h/.local/share/velmora/models"},
      {"a relative HOME stays relative", std::nullopt, std::nullopt, "h", std::nullopt, "h/.local/share/velmora",
       "h/.local/share/velmora/models"},
      {"an empty HOME is unset", std::nullopt, std::nullopt, "", std::nullopt, err, std::nullopt},
      {"a relative XDG_DATA_HOME and no HOME: no folder", std::nullopt, "x", std::nullopt, std::nullopt, err,
       std::nullopt},
      {"VELMORA_MODEL_CACHE as given", std::nullopt, "/x", "/h", "/m", "/x/velmora", "/m"},
      {"VELMORA_MODEL_CACHE relative, without any folder", std::nullopt, std::nullopt, std::nullopt, "m", err, "m"},
      {"VELMORA_MODEL_CACHE of any bytes", std::nullopt, std::nullopt, "/h", "/m\xFF", "/h/.local/share/velmora",
       "/m\xFF"},
      {"an empty VELMORA_MODEL_CACHE is still a value", std::nullopt, std::nullopt, "/h", "", "/h/.local/share/velmora",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScopedEnv env;
    // VELMORA_ROOT has to be absent here: it wins over the data folder and would hide the order
    // this table is about.
    env.unset("VELMORA_ROOT")
        .put("LOCALAPPDATA", row.local_app_data)
        .put("XDG_DATA_HOME", row.xdg)
        .put("HOME", row.home)
        .put(kModelCacheEnv, row.model_cache);
    EXPECT_EQ(show(root_dir()), row.root);
    const auto cache = model_cache_dir();
    // The path is turned into an optional string so that a missing folder compares equal to an
    // absent expectation and bytes such as /m\xFF are compared unchanged.
    EXPECT_EQ(cache ? std::optional<std::string>(cache->native()) : std::nullopt, row.cache);
  }
}

TEST(Paths, NothingIsCreated) {
  const test_support::TempDir tmp("paths");
  // This is just a name inside the temporary folder. The test does not create it, so its existence
  // later could come only from the calls below.
  const auto root = tmp / "root";
  testing::ScopedEnv env;
  apply(env, {root.string(), std::nullopt, std::nullopt, std::nullopt});
  // All four calls must succeed first; if one failed early, the missing folder would prove nothing
  // about it.
  ASSERT_TRUE(root_dir() && library_dir() && secrets_path() && logs_dir());
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace velmora::paths
