// Speaker labels: callers that introduce one label at once share one
// principal.
#include "velmora_claims/principal.hpp"

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "claims_fixture.hpp"

namespace claimstest {

namespace vc = velmora::claims;

namespace {

using PrincipalTest = ClaimsStoreTest;

// The latch lets no thread go on until all eight have arrived, so the calls overlap closely and a
// lookup followed by a separate insert would be likely to make two principals.
TEST_F(PrincipalTest, ConcurrentNewLabelCallsShareOnePrincipal) {
  constexpr int kCallers = 8;
  std::latch start(kCallers);
  // Each thread writes its own slot, so no lock is needed. Slots start as errors, so one that is
  // never filled fails the check after the join.
  std::vector<std::expected<hc::PrincipalId, vc::ClaimsError>> got(
      kCallers, std::unexpected(vc::ClaimsError::invalid_shape("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = vc::principal_for_label(store(), "shared");
    });
  for (auto& t : threads) t.join();
  std::set<hc::PrincipalId> distinct;
  for (auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error().message();
    distinct.insert(*g);
  }
  EXPECT_EQ(distinct.size(), 1u);
}

}  // namespace
}  // namespace claimstest
