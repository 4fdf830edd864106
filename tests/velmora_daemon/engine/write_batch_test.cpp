// The engine's one way to write: records built into a batch (a refused one
// adds nothing), committed whole under the write lock, then the marked nodes
// indexed in order; a cancel stops it once it holds the lock, before it has
// stored anything.
#include <gtest/gtest.h>

#include "velmora_daemon/engine/test_host.hpp"
#include "velmora_daemon/engine/write_batch.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = velmora::hypergraph_core;

class WriteBatchTest : public testing::OneWorkspaceTest {
 protected:
  // Holding both counts in one value lets a single EXPECT_EQ check nodes and edges together.
  struct Records {
    std::uint64_t nodes, edges;
    friend bool operator==(const Records&, const Records&) = default;
  };
  // The result is dereferenced unchecked, so text must be a valid kind.
  hg::SchemaKind kind(const char* text) { return *hg::SchemaKind::make(text); }
  Records count() const { return {nodes(), edges()}; }
  claims::NodeDraft note(hg::NodeId id, const char* text, bool indexed) {
    return claims::NodeDraft{
        .id = id, .kind = kind("test.note"), .attrs = {{"text", text}}, .creator = hg::PrincipalId::mint(), .indexed = indexed};
  }
};

TEST_F(WriteBatchTest, CommitStoresTheBatchWholeThenIndexesTheMarkedNodesInOrder) {
  auto registry = host.registry(ws);
  // The schema demands a field named must. The draft refused below carries only x, while the
  // test.note drafts are not bound by it.
  registry->node_schemas.set(kind("test.strict"), {{"type", "object"}, {"required", {"must"}}});
  WriteBatch batch(ws, registry);
  const auto a = hg::NodeId::mint(), b = hg::NodeId::mint(), c = hg::NodeId::mint();
  ASSERT_TRUE(batch.add(note(a, "a", true)));
  ASSERT_TRUE(batch.add(note(b, "b", false)));
  ASSERT_TRUE(batch.add(note(c, "c", true)));
  // Refused by the registry: nothing of it joins the batch.
  EXPECT_FALSE(batch.add(claims::NodeDraft{.id = hg::NodeId::mint(),
                                           .kind = kind("test.strict"),
                                           .attrs = {{"x", 1}},
                                           .creator = hg::PrincipalId::mint(),
                                           .indexed = true}));
  // The edge joins a and b while both are still only in the batch, so the commit has to store them
  // together.
  ASSERT_TRUE(batch.add(claims::derived_edge(kind("test.link"), a, b, nlohmann::json::object(), hg::PrincipalId::mint())));
  EXPECT_EQ(batch.nodes().size(), 3u);

  {
    auto write = WriteSection::begin(host, ws, {});
    ASSERT_TRUE(write) << write.error().message();
    auto first = write->commit(batch);
    ASSERT_TRUE(first) << first.error().message();
    // There is one flag per node in the order of adding, true when it was newly stored. The
    // unmarked b has one too, as the flags tell of storing and not of indexing.
    EXPECT_EQ(first->nodes, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(first->edges, (std::vector<bool>{true}));
    EXPECT_TRUE(host.synced_under_write_lock);
    // The same records again count as done and store nothing new.
    auto again = write->commit(batch);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->nodes, (std::vector<bool>{false, false, false}));
  }
  EXPECT_EQ(count(), (Records{3, 1}));
  // b is never synced because it is not marked. The second commit syncs a and c again although it
  // stored nothing, so repeating a commit can make up for an index sync that failed.
  EXPECT_EQ(host.synced, (std::vector<hg::NodeId>{a, c, a, c}));
}

TEST_F(WriteBatchTest, AFailedIndexSyncLeavesTheRecordsStored) {
  WriteBatch batch(ws, host.registry(ws));
  ASSERT_TRUE(batch.add(note(hg::NodeId::mint(), "a", true)));
  // The failure is set up for the sync alone, which runs after the records are stored.
  host.fail_sync = EngineError::retrieval(retrieval::RetrievalError::invariant("embedder down"));
  {
    auto write = WriteSection::begin(host, ws, {});
    ASSERT_TRUE(write);
    auto committed = write->commit(batch);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), EngineError::Kind::Retrieval);
  }
  // An error from commit therefore does not mean that nothing was written: the node is there, only
  // its indexing failed.
  EXPECT_EQ(count(), (Records{1, 0}));
}

TEST_F(WriteBatchTest, BeginIsTheLastPointToStop) {
  std::stop_source stopped;
  // The stop is requested before begin is called, yet begin still enters the section before it
  // reports the cancel, as the count of 1 below shows.
  stopped.request_stop();
  auto cancelled = WriteSection::begin(host, ws, stopped.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), write_cancelled().message());
  EXPECT_EQ(host.write_sections.load(), 1);

  // An empty stop token never reports a stop, so this refusal can only come from the unknown id.
  auto unknown = WriteSection::begin(host, hg::WorkspaceId::mint(), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), EngineError::Kind::UnknownWorkspace);
}

}  // namespace
}  // namespace velmora::daemon::engine
