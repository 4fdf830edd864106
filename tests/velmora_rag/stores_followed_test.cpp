// The index follows its stores: a re-index takes out the units of nodes its
// store no longer holds (a store replaced by another copy, a rag/ from
// another root), keeps a unit whose node another daemon appended while the
// start ran, and the units of a workspace whose store is gone go whole. A
// lock file that cannot be opened is an error at once, never a wait, and a
// stop ends the reads before the writes.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/internal/lexical_index.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_rag/workspace_drafts.hpp"
#include "velmora_rag/workspace_reindex.hpp"
#include "velmora_rag/workspace_sync.hpp"

namespace ragtest {
namespace {

namespace hc = velmora::hypergraph_core;
using nlohmann::json;

const hc::WorkspaceId kWs = *hc::WorkspaceId::parse("01J00000000000000000000WSC");
const hc::WorkspaceId kOther = *hc::WorkspaceId::parse("01J00000000000000000000WSD");

hc::Node claim_node(hc::WorkspaceId ws, const std::string& text) {
  auto node = hc::node_new(hc::NewNode{std::nullopt,
                                       ws,
                                       *hc::SchemaKind::make("velmora.claim.assertion"),
                                       {0, 1},
                                       json{{"text", text}},
                                       {},
                                       1700000000,
                                       hc::PrincipalId::mint()},
                           *hc::kind_registry_new());
  EXPECT_TRUE(node);
  return *node;
}

class StoresFollowedTest : public StoreRagTest {
 protected:
  hc::Node append(const std::string& text, hc::HypergraphStore* into = nullptr) {
    auto node = claim_node(kWs, text);
    EXPECT_TRUE((into ? *into : *store_).append_node(node));
    return node;
  }
  std::uint64_t unit_of(const hc::Node& node) { return rag::unit_id(*rag::workspace_unit_drafts(kWs, node)); }
  // A store of its own in the same folder, as another root's copy of the
  // workspace would be.
  hc::HypergraphStore other_copy(const std::string& name) {
    auto s = hc::HypergraphStore::open(base_ / name);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // The native ids of the dense top `k` for `text`.
  std::vector<std::string> dense_hits(const std::string& text, std::size_t k) {
    rag::RagQuery q;
    q.text = text;
    q.k = k;
    auto hits = rag::query_unified_index(index(), embedder_, q);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().message());
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.native_id);
    return out;
  }
};

// A store replaced by a copy from another root: the units of the nodes the
// copy lacks go from all three stores, those of its own nodes are written,
// and every hit after the re-index is a node of the store.
TEST_F(StoresFollowedTest, AStoreReplacedByAnotherCopyLosesTheUnitsOfTheNodesItLacks) {
  std::vector<hc::Node> first;
  for (int i = 0; i < 5; ++i) first.push_back(append("first copy claim " + std::to_string(i)));
  ASSERT_TRUE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_));
  expect_counts(5);

  auto copy = other_copy("copy.sqlite");
  ASSERT_TRUE(copy.append_node(first[0]));  // one node both copies hold
  std::set<std::string> held{first[0].id.to_string()};
  for (int i = 0; i < 3; ++i) held.insert(append("second copy claim " + std::to_string(i), &copy).id.to_string());

  velmora::test_support::ScopedLogCapture log;
  auto r = rag::reindex_workspace_units(index(), embedder_, kWs, copy);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->removed, 4u);
  EXPECT_EQ(r->units, 4u);
  EXPECT_EQ(r->embedded, 3u);
  expect_counts(4);
  for (int i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto id = unit_of(first[static_cast<std::size_t>(i)]);
    EXPECT_FALSE(has_vector(id));
    EXPECT_EQ(lexical_docs({id_term(id)}), 0u);
  }
  for (const auto& hit : dense_hits("first copy claim 3", 10)) EXPECT_TRUE(held.contains(hit)) << hit;
  // Nothing is left to take out.
  auto again = rag::reindex_workspace_units(index(), embedder_, kWs, copy);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->removed, 0u);
  EXPECT_EQ(again->embedded, 0u);
}

// Units of another workspace, and rows of kinds this start does not index,
// are not its to judge.
TEST_F(StoresFollowedTest, UnitsOfOtherWorkspacesAndKindsStay) {
  append("ours");
  ASSERT_TRUE(rag::sync_workspace_units(index(), embedder_, kOther, claim_node(kOther, "theirs")));
  rag::UnitBatch odd;
  auto draft = rag::new_unit_draft(rag::Corpus::Workspace, kWs.to_string(), "velmora.note",
                                   hc::NodeId::mint().to_string(), 0, "a unit of a kind no start indexes");
  odd.units.push_back({rag::unit_id(draft), draft});
  ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, odd));
  auto r = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->removed, 0u);
  expect_counts(3);
}

// A unit whose node is not among those the start read, but is in the store
// when its part is taken out (another daemon appended the node and wrote its
// unit meanwhile), stays: the store is looked at under the writer lock,
// after the unit was read.
TEST_F(StoresFollowedTest, AUnitWhoseNodeAppearsDuringTheStartStays) {
  append("stored before the start");
  const auto late = claim_node(kWs, "appended by another daemon during the start");
  ASSERT_TRUE(rag::sync_workspace_units(index(), embedder_, kWs, late));  // its unit, before its node is read

  velmora::test_support::ScopedLogCapture log;
  std::optional<HeldWriter> other(std::in_place, lexical_dir());
  std::optional<std::expected<rag::ReindexCounts, rag::RagError>> done;
  std::jthread reindex([&] { done = rag::reindex_workspace_units(index(), embedder_, kWs, *store_); });
  // The start has read the nodes and the units and waits for the writer to
  // take the unit out.
  const auto busy = "the full-text index is busy: another process holds its writer lock; waiting for it";
  while (log->matching(velmora::log::Level::Warn, busy).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(store_->append_node(late));
  other.reset();
  reindex.join();
  ASSERT_TRUE(done && *done) << (done ? done->error().message() : "");
  EXPECT_EQ((*done)->removed, 0u);
  expect_counts(2);
  EXPECT_TRUE(has_vector(unit_of(late)));
}

// A node stored under its id in lower case (another program's writing) is
// indexed under its id's own text, and its unit is not taken for stale.
TEST_F(StoresFollowedTest, ANodeStoredUnderALowerCaseIdIsIndexedAndKept) {
  const auto node = claim_node(kWs, "stored in lower case");
  std::string lower = node.id.to_string();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  raw_exec(base_ / "ws.sqlite", "INSERT INTO nodes VALUES ('" + lower + "', '" + kWs.to_string() +
                                    "', 'velmora.claim.assertion', '0.1', '{\"text\":\"stored in lower case\"}', '{}', "
                                    "'h', 1700000000, '" +
                                    hc::PrincipalId::mint().to_string() + "')");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->units, 1u);
    EXPECT_EQ(r->removed, 0u);
    expect_counts(1);
    EXPECT_TRUE(has_vector(unit_of(node)));
  }
}

// Every unit of a workspace whose store is gone goes, in parts, while the
// store stays gone; one that appears keeps what is left.
TEST_F(StoresFollowedTest, TheUnitsOfAWorkspaceWhoseStoreIsGoneGoWhileItStaysGone) {
  for (int i = 0; i < 3000; ++i) append("a claim of a store that goes " + std::to_string(i));
  ASSERT_TRUE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_));
  ASSERT_TRUE(rag::sync_workspace_units(index(), embedder_, kOther, claim_node(kOther, "another workspace's")));
  auto projects = rag::indexed_projects(index());
  ASSERT_TRUE(projects);
  EXPECT_EQ(*projects, (std::vector<std::string>{kWs.to_string(), kOther.to_string()}));

  // The store comes back after the first part: the rest stays.
  int asked = 0;
  auto kept = rag::remove_project_units(index(), kWs.to_string(), [&] { return ++asked == 1; });
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, 2048u);
  EXPECT_EQ(asked, 2);
  expect_counts(3001 - 2048);

  auto removed = rag::remove_project_units(index(), kWs.to_string(), [] { return true; });
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 3000u - 2048u);
  expect_counts(1);
  projects = rag::indexed_projects(index());
  ASSERT_TRUE(projects);
  EXPECT_EQ(*projects, (std::vector<std::string>{kOther.to_string()}));
}

// A lock file that cannot be opened (here a folder in its place, as a
// read-only or removed folder, missing rights or no descriptors left would
// refuse it) fails the write at once with the library's own text and the
// folder named, whether or not the caller would wait for another writer.
TEST_F(StoresFollowedTest, ALockFileThatCannotBeOpenedIsAnErrorAtOnce) {
  const auto node = append("a claim to index");
  (void)index();
  std::filesystem::remove(lexical_dir() / "flintlock");
  std::filesystem::create_directory(lexical_dir() / "flintlock");
  const auto t0 = std::chrono::steady_clock::now();
  auto call = rag::sync_workspace_units(index(), embedder_, kWs, node);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind(), velmora::retrieval::RetrievalError::Kind::Invariant);
  EXPECT_NE(call.error().message().find("Unable to get write lock on " + lexical_dir().string() +
                                        ": Couldn't open lockfile: Is a directory"),
            std::string::npos)
      << call.error().message();
  auto start = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_FALSE(start);
  EXPECT_NE(start.error().message().find("Couldn't open lockfile"), std::string::npos) << start.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  expect_counts(0);
}

// A stop asked for before the writes ends the re-index in its reads, with
// nothing written.
TEST_F(StoresFollowedTest, AStopEndsTheReadsBeforeAnyWrite) {
  for (int i = 0; i < 10; ++i) append("claim " + std::to_string(i));
  std::stop_source stop;
  stop.request_stop();
  auto r = rag::reindex_workspace_units(index(), embedder_, kWs, *store_, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), rag::kBatchStopped);
  EXPECT_EQ(embedder_.calls, 0);
  expect_counts(0);
}

}  // namespace
}  // namespace ragtest
