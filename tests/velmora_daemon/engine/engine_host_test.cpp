// The claim operations on the real engine: its registry locks and the
// unified-index sync through the engine's embedder.
#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "velmora_daemon/engine/claims_author.hpp"
#include "velmora_daemon/engine/engine_host.hpp"
#include "velmora_daemon/engine/claims_provenance.hpp"
#include "velmora_daemon/engine/engine_fixture.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = velmora::hypergraph_core;

// Fails each embed call but reports the usual dimension, so that the error arises during the index
// sync.
class FailingEmbedder final : public ml::Embedder {
 public:
  ml::EmbedResult embed(const std::vector<std::string>&, std::stop_token = {}) override {
    return std::unexpected(ml::MlError::remote("model offline"));
  }
  std::size_t dim() const override { return ml::kEmbeddingDim; }
  std::string model_id() const override { return "failing"; }
};

class ClaimsOnEngineTest : public testing::EngineTest {
 protected:
  // The engine finds a workspace through its maps, so both the store and the kind registry must be
  // entered under the same id before a claim call can use it.
  hg::WorkspaceId register_workspace(Engine& engine) {
    const auto id = new_workspace_file();
    auto store = hg::open_hypergraph_store(workspaces() / (id.to_string() + ".sqlite"));
    EXPECT_TRUE(store.has_value());
    engine.state->workspace_stores.write()->emplace(id, std::make_shared<hg::HypergraphStore>(std::move(*store)));
    engine.state->kind_registries.write()->emplace(id, hg::kind_registry_new());
    return id;
  }
};

TEST_F(ClaimsOnEngineTest, FailingEmbedderFailsTheCallWithTheClaimStoredWhole) {
  auto engine = open(std::make_shared<FailingEmbedder>());
  const auto ws = register_workspace(engine);
  {
    // The guard is confined to this block and is gone before the host starts working on the same
    // registries.
    auto stores = engine.state->workspace_stores.read();
    append(*stores->at(ws), ws, "test.note", {{"text", "x"}});
  }
  auto notes = engine.state->workspace_stores.read()->at(ws)->nodes_by_kind(ws, *hg::SchemaKind::make("test.note"));
  ASSERT_TRUE(notes && notes->size() == 1);

  EngineHost host(engine);
  claims::ClaimCreateRequest req;
  req.text = "an indexed claim";
  req.speaker_label = "s";
  req.evidence = {{claims::EvidenceRef::NodeId{notes->front().id.to_string()}}};
  auto failed = author_claim(host, ws, req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Retrieval);
  auto stores = engine.state->workspace_stores.read();
  // The note and the claim make two nodes, and the claim's evidence edge to the note makes one
  // edge. The failed sync is reported to the caller but does not undo what was stored.
  EXPECT_EQ(*stores->at(ws)->count_nodes(ws), 2u);
  EXPECT_EQ(*stores->at(ws)->count_edges(ws), 1u);
}

TEST_F(ClaimsOnEngineTest, AuthorThenProvenanceWithFakeEmbedder) {
  auto engine = open(fake_embedder());
  const auto ws = register_workspace(engine);
  EngineHost host(engine);
  claims::ClaimCreateRequest req;
  req.text = "an indexed claim";
  auto id = author_claim(host, ws, req);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto chain = get_provenance(host, ws, *id);
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ((*chain)["claim"]["node_id"], id->to_string());
}

// Many labelled authoring calls at once, with provenance reads beside them:
// the label's SQL shares the store's connection, so none of them may fail on
// SQLite's file lock. Most labels are new; every tenth call uses one label
// that all those callers introduce together.
TEST_F(ClaimsOnEngineTest, ConcurrentLabelledAuthoringAllSucceed) {
  // The fake embedder needs no worker process, so the threads contend only inside the engine and
  // its store.
  auto engine = open(fake_embedder());
  const auto ws = register_workspace(engine);
  EngineHost host(engine);
  constexpr int kCalls = 400;
  constexpr int kThreads = 32;

  // Each slot starts as an error reading "not run", so a call that was never made would fail the
  // later check instead of passing unnoticed.
  struct Outcome {
    std::string label;
    std::expected<hg::NodeId, EngineError> id = std::unexpected(EngineError::bad_request("not run"));
  };
  // Sized before the threads start and never resized. Each thread writes only the slots it has
  // claimed, so the vector needs no lock.
  std::vector<Outcome> outcomes(kCalls);
  // Indices 0, 10, 20 up to 390 use "shared", which makes 40 calls with one label and 360 with
  // labels of their own, 361 distinct labels in total.
  for (int i = 0; i < kCalls; ++i) outcomes[i].label = i % 10 == 0 ? "shared" : "speaker-" + std::to_string(i);
  std::atomic<int> next{0};
  std::atomic<int> reads_failed{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Holds every thread until all 32 have arrived, so that the first calls truly overlap, among
      // them several that may introduce the shared label.
      start.arrive_and_wait();
      // The atomic increment hands each index to exactly one thread. A thread stops once it draws
      // an index of 400 or more.
      for (int i = next++; i < kCalls; i = next++) {
        claims::ClaimCreateRequest req;
        req.text = "claim number " + std::to_string(i);
        req.speaker_label = outcomes[i].label;
        outcomes[i].id = author_claim(host, ws, req);
        // A read counts as failed only if the authoring before it succeeded; authoring failures
        // are kept in the outcome and reported after the join.
        if (outcomes[i].id && !get_provenance(host, ws, *outcomes[i].id)) ++reads_failed;
      }
    });
  // Joining makes the threads' writes to `outcomes` visible here, so the rest of the test reads
  // them without synchronisation.
  for (auto& t : threads) t.join();

  std::map<std::string, std::set<std::string>> speakers;  // label -> speakers seen
  {
    auto stores = engine.state->workspace_stores.read();
    const auto& store = *stores->at(ws);
    for (const auto& o : outcomes) {
      SCOPED_TRACE(o.label);
      ASSERT_TRUE(o.id.has_value()) << o.id.error().message();
      auto node = store.get_node(*o.id);
      ASSERT_TRUE(node && *node);
      // A set keeps differing speakers apart: if two callers had each created a principal for
      // "shared", its set would hold two entries.
      speakers[o.label].insert((*node)->attrs["speaker"].get<std::string>());
    }
    // Exactly one node per call: introducing a label adds a row to the label table, not a node to
    // the graph.
    EXPECT_EQ(*store.count_nodes(ws), static_cast<std::uint64_t>(kCalls));
  }
  EXPECT_EQ(reads_failed.load(), 0);

  // One principal per label, and it is the one stored in the label table of
  // the workspace's own file.
  sqlite3* db = nullptr;
  // Reads through a connection separate from the store's, so it sees what was committed to the
  // file.
  ASSERT_EQ(sqlite3_open_v2((workspaces() / (ws.to_string() + ".sqlite")).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  std::map<std::string, std::string> stored;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT label, principal_id FROM principal_labels", -1, &st, nullptr), SQLITE_OK);
  // The column pointers are valid only until the next step, so both texts are copied into the map
  // at once.
  while (sqlite3_step(st) == SQLITE_ROW)
    stored[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  sqlite3_finalize(st);
  sqlite3_close(db);
  // Both sides should come to 361, which rules out label rows that no claim uses.
  EXPECT_EQ(stored.size(), speakers.size());
  for (const auto& [label, seen] : speakers) {
    SCOPED_TRACE(label);
    ASSERT_EQ(seen.size(), 1u);
    // Every claim with this label must carry the stored principal, so no caller may have kept an
    // id that lost the race to be inserted.
    EXPECT_EQ(stored[label], *seen.begin());
  }
}

}  // namespace
}  // namespace velmora::daemon::engine
