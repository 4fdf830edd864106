// The claim operations on the real engine: its registry locks and the
// unified-index sync through the engine's embedder.
#include <gtest/gtest.h>

#include "velmora_daemon/engine/claims_author.hpp"
#include "velmora_daemon/engine/claims_engine_host.hpp"
#include "velmora_daemon/engine/claims_provenance.hpp"
#include "velmora_daemon/engine/engine_fixture.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = hypergraph_core;

// Every embed call fails with a remote error, while `dim` still reports the regular embedding
// size. The failure therefore appears when text is embedded, not as a size mismatch.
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
  // Creates the store file, opens it again and enters the store and a kind registry in the
  // engine's two maps under the same id. Each write guard is a temporary that ends with its
  // statement, so the two locks are not held together.
  hg::WorkspaceId register_workspace(Engine& engine) {
    const auto id = new_workspace_file();
    auto store = hg::open_hypergraph_store(workspaces() / (id.to_string() + ".sqlite"));
    EXPECT_TRUE(store.has_value());
    engine.state->workspace_stores.write()->emplace(id, std::make_shared<hg::HypergraphStore>(std::move(*store)));
    engine.state->kind_registries.write()->emplace(id, hg::kind_registry_new());
    return id;
  }
};

TEST_F(ClaimsOnEngineTest, FailingEmbedderKeepsNodeWithoutEdges) {
  auto engine = open(std::make_shared<FailingEmbedder>());
  const auto ws = register_workspace(engine);
  {
    // The inner block ends the read guard before authoring makes its own use of the engine's
    // registries.
    auto stores = engine.state->workspace_stores.read();
    append(*stores->at(ws), ws, "test.note", {{"text", "x"}});
  }
  auto notes = engine.state->workspace_stores.read()->at(ws)->nodes_by_kind(ws, *hg::SchemaKind::make("test.note"));
  ASSERT_TRUE(notes && notes->size() == 1);

  EngineHost host(engine);
  ClaimCreateRequest req;
  req.text = "an indexed claim";
  req.speaker_label = "s";
  req.evidence = {{claims::EvidenceRef::NodeId{notes->front().id.to_string()}}};
  auto failed = author_claim(host, ws, req);
  ASSERT_FALSE(failed.has_value());
  // The embedder's failure surfaces as a Retrieval error. The answer built for an MCP client
  // carries only the general kind "engine_internal".
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Retrieval);
  EXPECT_EQ(engine_error_to_mcp(failed.error()).data, (nlohmann::json{{"kind", "engine_internal"}}));
  auto stores = engine.state->workspace_stores.read();
  // Two nodes are the note and the claim: the claim node was written before the index sync failed
  // and is not rolled back.
  EXPECT_EQ(*stores->at(ws)->count_nodes(ws), 2u);
  EXPECT_EQ(*stores->at(ws)->count_edges(ws), 0u);
}

// The same setup with a working embedder: authoring succeeds and the id it returns can be read
// back through provenance.
TEST_F(ClaimsOnEngineTest, AuthorThenProvenanceWithFakeEmbedder) {
  auto engine = open(fake_embedder());
  const auto ws = register_workspace(engine);
  EngineHost host(engine);
  ClaimCreateRequest req;
  req.text = "an indexed claim";
  auto id = author_claim(host, ws, req);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto chain = get_provenance(host, ws, *id);
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ((*chain)["claim"]["node_id"], id->to_string());
  // The host must point to the very file the fixture created, named after the workspace id.
  EXPECT_EQ(host.workspace_file(ws), workspaces() / (ws.to_string() + ".sqlite"));
}

}  // namespace
}  // namespace velmora::daemon::engine
