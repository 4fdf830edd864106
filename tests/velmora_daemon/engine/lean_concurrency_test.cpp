// One Lean store read by composes and by claim authoring at the same time:
// every reader gets the store, none answers as if it were missing.
#include <stdlib.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_host.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_compose/lean_layer.hpp"
#include "velmora_daemon/engine/claims_author.hpp"
#include "velmora_ontology/lean_store_fixture.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = velmora::hypergraph_core;
namespace fs = std::filesystem;

// Has compose queries and claim authoring read one Lean store on disk from many threads at once,
// and checks that no reader fails or comes back empty. SetUp points the home directory at a
// temporary root and writes ten declarations there; the test releases all its threads together,
// gathers their outcomes and asserts after joining them.
class LeanConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can tell a variable that was unset from one that was set, and restore
    // either state.
    if (const char* old = std::getenv("USERPROFILE")) saved_ = old;
    home_ = root_.path() / "home";
    ::setenv("USERPROFILE", home_.c_str(), 1);
    const std::string ns(ontology::kTessaranNamespaceIri);
    std::vector<ontology::testing::FixtureDecl> decls;
    for (int i = 0; i < 10; ++i)
      decls.push_back({.subject = ns + "d" + std::to_string(i), .name = "Shared.decl" + std::to_string(i)});
    ASSERT_TRUE(ontology::testing::write_lean_store(home_ / ".velmora/lean/proj/store.oxi", decls));
  }
  void TearDown() override {
    if (saved_) ::setenv("USERPROFILE", saved_->c_str(), 1);
    else ::unsetenv("USERPROFILE");
  }

  // Order matters: the host is built from the root's path and the workspace from the host, and
  // destruction runs in reverse.
  testing::TempRoot root_;
  testing::TestHost host_{root_.path()};
  hg::WorkspaceId ws_ = host_.add_workspace();
  fs::path home_;
  std::optional<std::string> saved_;
};

TEST_F(LeanConcurrencyTest, ComposesAndAuthoringReadOneStoreAtOnce) {
  constexpr int kComposes = 8;
  constexpr int kAuthors = 10;
  constexpr int kRounds = 3;
  compose::LeanLayer layer{home_ / ".velmora/lean"};
  // Counts all 18 threads, so none starts reading before the last one has arrived.
  std::latch start(kComposes + kAuthors);
  std::atomic<int> compose_hits{0};
  // Each author writes only its own slot, so no lock is needed. A failure in an early round stays
  // visible, since success writes nothing.
  std::vector<std::string> author_errors(kAuthors);
  std::vector<std::thread> threads;
  for (int i = 0; i < kComposes; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        auto op = layer.query("Shared.decl1", 5);
        op.start(compose::system_steady_now());
        auto done = op.await(compose::system_steady_now());
        // A hit needs a finished query, a result without error and exactly one declaration; an
        // empty answer does not count. All 8 × 3 = 24 must hit.
        if (done && done->first && done->first->size() == 1) ++compose_hits;
      }
    });
  for (int i = 0; i < kAuthors; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        claims::ClaimCreateRequest req;
        // The text changes with each round, but the cited declaration stays the same for an
        // author.
        req.text = "claim " + std::to_string(i) + " round " + std::to_string(r);
        req.evidence = {{claims::EvidenceRef::LeanDecl{"proj", "Shared.decl" + std::to_string(i)}}};
        auto id = author_claim(host_, ws_, req);
        if (!id) author_errors[i] = id.error().message();
      }
    });
  for (auto& t : threads) t.join();

  EXPECT_EQ(compose_hits.load(), kComposes * kRounds);
  for (int i = 0; i < kAuthors; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(author_errors[i], "");
  }
  auto decls = host_.store(ws_).nodes_by_kind(ws_, claims::static_kind(claims::kKindEvidenceLeanDecl));
  ASSERT_TRUE(decls);
  // The 30 claims share 10 evidence nodes: a declaration cited again reuses its node, also when
  // authors run side by side.
  EXPECT_EQ(decls->size(), static_cast<std::size_t>(kAuthors));
}

}  // namespace
}  // namespace velmora::daemon::engine
