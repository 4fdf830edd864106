/*
 * Checks the order in which the local application-data folder and the user profile folder are
 * looked up. Each case sets or removes all the variables it depends on, so values from the machine
 * running the test play no part.
 */
#include "velmora_platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velmora_platform/testing_env.hpp"

namespace velmora::platform {
namespace {

using Opt = std::optional<std::string>;

TEST(KnownFolders, LocalAppDataOrder) {
  struct Row {
    const char* name;
    Opt local_app_data, xdg, home;
    Opt want;
  };
  // A value that cannot be used is passed over rather than ending the search: rel/xdg is relative,
  // so the answer comes from HOME as /home/u/.local/share.
  const Row rows[] = {
      {"LOCALAPPDATA first", "/lad", "/xdg", "/home/u", "/lad"},
      {"empty LOCALAPPDATA skipped", "", "/xdg", "/home/u", "/xdg"},
      {"non-UTF-8 LOCALAPPDATA skipped", "\xFF", "/xdg", "/home/u", "/xdg"},
      {"relative XDG_DATA_HOME skipped", std::nullopt, "rel/xdg", "/home/u", "/home/u/.local/share"},
      {"HOME last", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty HOME is nothing", std::nullopt, "", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScopedEnv env;
    env.put("LOCALAPPDATA", row.local_app_data).put("XDG_DATA_HOME", row.xdg).put("HOME", row.home);
    auto got = local_app_data_dir();
    if (row.want) {
      // Stops the test here if there is no folder, since the next line dereferences the result.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->string(), *row.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(KnownFolders, UserProfileOrder) {
  {
    testing::ScopedEnv env;
    env.set("USERPROFILE", "/profile").set("HOME", "/home/u");
    EXPECT_EQ(user_profile_dir(), std::filesystem::path("/profile"));
  }
  {
    testing::ScopedEnv env;
    env.set("USERPROFILE", "").set("HOME", "/home/u");
    EXPECT_EQ(user_profile_dir(), std::filesystem::path("/home/u"));
  }
  {
    // Without either variable the passwd entry still names a home.
    testing::ScopedEnv env;
    env.unset("USERPROFILE").unset("HOME");
    auto got = user_profile_dir();
    // The folder depends on the account running the test, so only its presence and a non-empty
    // path can be checked.
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->empty());
  }
}

}  // namespace
}  // namespace velmora::platform
