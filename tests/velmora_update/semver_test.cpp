/*
 * Pins the rules by which a release counts as newer than the running version, through tables of
 * version strings fed to is_newer_version and parse_version. The order follows semantic
 * versioning, except that build metadata also counts, so two versions that differ only after the
 * plus sign still have an order. Text that does not parse is never newer; it gives false, not an
 * error.
 */
#include "velmora_update/semver.hpp"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

TEST(Semver, NewerAgainstTheRunningVersion) {
  struct Row {
    std::string candidate;
    bool newer;
  };
  // Only lowercase v prefixes are dropped, however many, and spaces are not trimmed. 0.1.3-alpha
  // is newer than 0.1.2 because the patch number decides before the pre-release tag is looked at.
  for (const Row& row : {Row{"0.2.0", true}, Row{"v0.2.0", true}, Row{"vv0.2.0", true}, Row{"V0.2.0", false},
                         Row{"0.1.2", false}, Row{"v0.1.2", false}, Row{"0.1.2-rc.1", false},
                         Row{"0.1.2+build.7", true}, Row{"0.1.1", false}, Row{"0.1.3-alpha", true}, Row{"1.0", false},
                         Row{"latest", false}, Row{"", false}, Row{" 0.2.0", false}, Row{"0.2.0 ", false}}) {
    SCOPED_TRACE(row.candidate);
    EXPECT_EQ(is_newer_version("0.1.2", row.candidate), row.newer);
  }
  // An unreadable running version blocks the update too, whatever the candidate.
  EXPECT_FALSE(is_newer_version("not a version", "9.9.9"));
  EXPECT_TRUE(is_newer_version("1.0.0-rc.1", "1.0.0"));
}

TEST(Semver, OrderIsStrictAlongAscendingChains) {
  const std::vector<std::vector<std::string>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
       "1.0.0", "1.0.1", "1.1.0", "2.0.0"},
      // build metadata: none first, digits below others, by value, then fewer
      // leading zeros, then a longer list of equal prefix
      {"0.1.2", "0.1.2+1", "0.1.2+01", "0.1.2+2", "0.1.2+10", "0.1.2+a", "0.1.2+a.1", "0.1.2+a.b", "0.1.2+b"},
      {"0.1.2+build.1", "0.1.2+build.2", "0.1.2+build.10", "0.1.2+build.10.x"},
      {"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999999", "1.0.0-a"},
      {"1.0.0-rc.1+z", "1.0.0", "1.0.0+a"},
  };
  for (const auto& chain : chains) {
    // Neighbours are compared in both directions, so an order that calls two different versions
    // equal fails as well.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      SCOPED_TRACE(chain[i] + " < " + chain[i + 1]);
      EXPECT_TRUE(is_newer_version(chain[i], chain[i + 1]));
      EXPECT_FALSE(is_newer_version(chain[i + 1], chain[i]));
    }
  }
  EXPECT_FALSE(is_newer_version("0.1.2+b.7", "0.1.2+b.7"));
}

TEST(Semver, ParseRefusesWhatIsNoSemanticVersion) {
  // 18446744073709551616 is one more than an unsigned 64-bit number holds, so it must be refused
  // rather than wrap to 0; the largest value that fits is accepted below.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          "1.2.3+a_b", "-1.2.3", "1.2.x", "18446744073709551616.0.0", "1.2.3-é"}) {
    SCOPED_TRACE(bad);
    auto v = parse_version(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_FALSE(v.error().empty());
  }
  auto max = parse_version("18446744073709551615.0.0");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->major, 18446744073709551615ull);
}

TEST(Semver, TextFormDropsLeadingVsAndKeepsTheRest) {
  // The prefix is removed before parsing, and b.05 keeps its leading zero, which build metadata
  // allows but a numeric pre-release part does not.
  for (auto [in, out] : {std::pair{"v0.2.0", "0.2.0"}, std::pair{"1.2.3-rc.1+b.05", "1.2.3-rc.1+b.05"},
                         std::pair{"vv2.0.0+x", "2.0.0+x"}}) {
    SCOPED_TRACE(in);
    auto v = parse_version(strip_v_prefix(in));
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(format_version(*v), out);
  }
}

}  // namespace
}  // namespace velmora::update
