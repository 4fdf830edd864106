// The finding tools from argument objects: request refusals and the answer.
#include <gtest/gtest.h>

#include "velmora_daemon/engine/claims_test_host.hpp"
#include "velmora_daemon/engine/findings_tools.hpp"

namespace velmora::daemon::engine {
namespace {

using nlohmann::json;

// Calls the two finding tools with JSON argument objects and checks that each refusal carries a
// message and a data kind telling where it arose. Missing fields are refused while the arguments
// are read, with a kind for each tool; a request that reads well but breaks an engine rule gets
// the engine's kind.
TEST(FindingToolsTest, ArgumentsAndAnswers) {
  testing::TempRoot root;
  testing::TestHost host{root.path()};
  const auto ws = host.add_workspace();

  auto bad = run_register_finding(host, ws, json{{"agent", "a"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "bad finding args: missing field `explanation`");
  EXPECT_EQ(bad.error().data, (json{{"kind", "finding_args"}}));

  auto bad_nf = run_register_no_findings(host, ws, json{{"agent", "a"}});
  ASSERT_FALSE(bad_nf.has_value());
  EXPECT_EQ(bad_nf.error().message, "bad no-findings args: missing field `scope_summary`");
  EXPECT_EQ(bad_nf.error().data, (json{{"kind", "no_findings_args"}}));

  // Every required field is present, so the arguments are accepted and the refusal comes from the
  // engine, with its message unchanged.
  auto empty = run_register_finding(
      host, ws, json{{"agent", "a"}, {"explanation", "e"}, {"severity", "info"}, {"evidence_coords", json::array()}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "bad request: evidence_coords must contain at least one entry");
  EXPECT_EQ(empty.error().data, (json{{"kind", "engine_bad_request"}}));

  // The scope ids may be left out; that means an empty scope and so no edges.
  auto ok = run_register_no_findings(host, ws, json{{"agent", "a"}, {"scope_summary", "s"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE(ok->find("\"edges_minted\":0"), std::string::npos);
}

}  // namespace
}  // namespace velmora::daemon::engine
