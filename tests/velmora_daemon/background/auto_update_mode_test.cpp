/*
 * Checks how settings from the environment become values at the daemon's start. Text that cannot
 * be used raises no error but gives the default: apply for the mode, the caller's number for an
 * interval, the built-in address for the API. An empty API address is the exception and is kept as
 * it stands.
 */
#include "velmora_daemon/background/auto_update_mode.hpp"

#include <gtest/gtest.h>

#include "velmora_daemon/background/background_tasks.hpp"
#include "velmora_platform/testing_env.hpp"
#include "velmora_update/build_info.hpp"
#include "velmora_update/cloud_api.hpp"

namespace velmora::daemon::background {
namespace {

using Opt = std::optional<std::string>;

TEST(AutoUpdateMode, ParsesTrimmedCaseFoldedValues) {
  struct Row {
    Opt value;
    AutoUpdateMode mode;
  };
  // Only "off" and "check" are recognised, so "false" and "0" still mean apply. Trimming works on
  // the ends, including the multi-byte characters around "Off", but leaves the space inside "of
  // f".
  const Row rows[] = {
      {std::nullopt, AutoUpdateMode::Apply}, {"", AutoUpdateMode::Apply},
      {"off", AutoUpdateMode::Off},          {" OFF \n", AutoUpdateMode::Off},
      {"\xC2\xA0Off\xE3\x80\x80", AutoUpdateMode::Off},
      {"check", AutoUpdateMode::Check},      {"Check", AutoUpdateMode::Check},
      {"apply", AutoUpdateMode::Apply},      {"false", AutoUpdateMode::Apply},
      {"0", AutoUpdateMode::Apply},          {"of f", AutoUpdateMode::Apply},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<none>"));
    EXPECT_EQ(parse_auto_update_mode(row.value ? std::optional<std::string_view>(*row.value) : std::nullopt), row.mode);
  }
  EXPECT_EQ(to_text(AutoUpdateMode::Check), "check");
}

TEST(AutoUpdateMode, NonUtf8EnvironmentValueMeansApply) {
  testing::ScopedEnv env;
  // The byte FF cannot occur in UTF-8, so the whole value is refused instead of being read as
  // "off".
  env.set("VELMORA_AUTO_UPDATE", "off\xFF");
  EXPECT_EQ(auto_update_mode_from_env(), AutoUpdateMode::Apply);
  env.set("VELMORA_AUTO_UPDATE", " Off ");
  EXPECT_EQ(auto_update_mode_from_env(), AutoUpdateMode::Off);
}

TEST(IntervalSecs, RuleForBothIntervals) {
  struct Row {
    Opt value;
    std::uint64_t want;  // with the heartbeat default 600
  };
  // Digits with at most one leading plus are accepted, and unlike the mode no spaces are trimmed.
  // The largest 64-bit value, 2^64 - 1, passes; one more gives the default, as does zero.
  const Row rows[] = {
      {"30", 30},
      {"+30", 30},
      {"18446744073709551615", 18446744073709551615ull},
      {std::nullopt, 600},
      {"", 600},
      {"0", 600},
      {"+0", 600},
      {"+", 600},
      {"-", 600},
      {"-30", 600},
      {" 30", 600},
      {"30 ", 600},
      {"30s", 600},
      {"++30", 600},
      {"18446744073709551616", 600},
      {"99999999999999999999999", 600},
      {"\xFF", 600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    testing::ScopedEnv env;
    env.put("VELMORA_HEARTBEAT_SECS", row.value);
    EXPECT_EQ(interval_secs_from_env("VELMORA_HEARTBEAT_SECS", 600), row.want);
  }
}

TEST(StartupValues, CloudApiBaseAndProcessStart) {
  {
    testing::ScopedEnv env;
    env.set("VELMORA_API_URL", "");
    EXPECT_EQ(update::api_base_url(), "");  // used unchanged, even empty
    env.unset("VELMORA_API_URL");
    EXPECT_EQ(update::api_base_url(), update::builtin_api_base());
    env.set("VELMORA_API_URL", "http://x\xFF");
    EXPECT_EQ(update::api_base_url(), update::builtin_api_base());
  }
  // Holds only while nothing in this process has recorded the start, since the value is set once;
  // a test that recorded it earlier would break this.
  EXPECT_FALSE(process_started_at().has_value());
  record_process_started_at();
  auto first = process_started_at();
  ASSERT_TRUE(first.has_value());
  // A lower bound in Unix seconds, which an uptime or a zero would not reach.
  EXPECT_GT(*first, 1'600'000'000);
  record_process_started_at();
  EXPECT_EQ(process_started_at(), first);  // set once
}

}  // namespace
}  // namespace velmora::daemon::background
