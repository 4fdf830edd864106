/*
 * Sets variables through a ScopedEnv and checks that env_text gives nothing for a missing or
 * non-UTF-8 value but keeps an empty one, which env_nonempty turns into nothing.
 */
#include <gtest/gtest.h>

#include "velmora_platform/env.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::platform {
namespace {

TEST(Env, ValidUtf8AndEmptinessRules) {
  testing::ScopedEnv env;
  env.set("VELMORA_TEST_A", "value").set("VELMORA_TEST_EMPTY", "").set("VELMORA_TEST_BAD", "\xFF\xFE").unset("VELMORA_TEST_NONE");
  EXPECT_EQ(env_text("VELMORA_TEST_A"), "value");
  EXPECT_EQ(env_text("VELMORA_TEST_EMPTY"), "");
  EXPECT_EQ(env_nonempty("VELMORA_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(env_text("VELMORA_TEST_BAD"), std::nullopt);
  EXPECT_EQ(env_text("VELMORA_TEST_NONE"), std::nullopt);
}

}  // namespace
}  // namespace velmora::platform
