// A caller's stop token reaches the embedder from every entry point that
// embeds, so a cancelled request can free the ML worker at once.
#include <gtest/gtest.h>

#include <functional>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "support.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/embedding.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_rag/workspace_drafts.hpp"
#include "velmora_rag/workspace_sync.hpp"

namespace ragtest {
namespace {

namespace hc = velmora::hypergraph_core;

// Answers like a worker that was abandoned when the token it was handed has
// been stopped, and with plain vectors otherwise.
class StopAwareEmbedder final : public ml::Embedder {
 public:
  // The token is read once, on entry, so a stop requested before the call always yields the error,
  // even for an empty list. Otherwise the result holds one vector per text, all equal: three texts
  // give three copies of direction(0), so ranking means nothing here.
  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token stop) override {
    if (stop.stop_requested()) return std::unexpected(ml::MlError::remote("request abandoned"));
    return std::vector<ml::Embedding>(texts.size(), direction(0));
  }
  // Matches the width passed to embed_unit_texts below; keep the two equal.
  std::size_t dim() const override { return ml::kEmbeddingDim; }
  std::string model_id() const override { return "stop-aware"; }
};

class StopTokenTest : public RagTest {};

TEST_F(StopTokenTest, EveryEmbeddingEntryPointHandsOnTheToken) {
  const auto ws = *hc::WorkspaceId::parse("01J00000000000000000000WSA");
  auto node = hc::node_new(hc::NewNode{std::nullopt, ws, *hc::SchemaKind::make("velmora.claim.assertion"), {0, 1},
                                       {{"text", "a claim"}}, {}, 1700000000, hc::PrincipalId::mint()},
                           *hc::kind_registry_new());
  // Ends the test before the lambdas below can dereference a failed result.
  ASSERT_TRUE(node);
  auto draft = rag::workspace_unit_drafts(ws, *node);
  ASSERT_TRUE(draft);
  const std::vector<rag::UnitDraft> drafts{*draft};
  StopAwareEmbedder embedder;

  struct Case {
    const char* name;
    std::function<std::optional<std::string>(std::stop_token)> run;  // the error message, if any
  } cases[] = {
      {"query_unified_index",
       [&](std::stop_token stop) -> std::optional<std::string> {
         auto r = rag::query_unified_index(index(), embedder, rag::RagQuery{.text = "claim"}, stop);
         return r ? std::nullopt : std::optional(r.error().message());
       }},
      {"embed_unit_texts",
       [&](std::stop_token stop) -> std::optional<std::string> {
         auto r = rag::embed_unit_texts(embedder, drafts, ml::kEmbeddingDim, stop);
         return r ? std::nullopt : std::optional(r.error().message());
       }},
      {"write_unit_batch",
       [&](std::stop_token stop) -> std::optional<std::string> {
         // Built afresh in each run from the same draft, so the live and the stopped run write the
         // same unit id.
         rag::UnitBatch batch;
         batch.units.push_back({rag::unit_id(*draft), *draft});
         auto r = rag::write_unit_batch(index(), embedder, batch, stop);
         return r ? std::nullopt : std::optional(r.error().message());
       }},
      {"sync_workspace_units",
       [&](std::stop_token stop) -> std::optional<std::string> {
         // The live run has already synced this same node. If sync skipped embedding for unchanged
         // units, the stopped run would succeed and the check for a failure below would break.
         auto r = rag::sync_workspace_units(index(), embedder, ws, *node, stop);
         return r ? std::nullopt : std::optional(r.error().message());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source live;
    // The control run: the same call with an unstopped token must succeed, so the later failure
    // can only come from the stop.
    EXPECT_EQ(c.run(live.get_token()), std::nullopt);
    std::stop_source stopped;
    // Stopped before the call starts, so the outcome depends on no thread timing.
    stopped.request_stop();
    auto failed = c.run(stopped.get_token());
    ASSERT_TRUE(failed.has_value());
    // A substring match lets an entry point add its own context around the embedder's message,
    // while still ruling out an unrelated failure.
    EXPECT_NE(failed->find("request abandoned"), std::string::npos) << *failed;
  }
}

}  // namespace
}  // namespace ragtest
