/*
 * Builds a working server around a real engine in a temporary folder and lets tests call tools
 * through the same route function as the server. SetUp opens the engine with the fake embedder and
 * the scripted scorer, creates a workspace, and moves the engine into the server bound to that
 * workspace. Tests then add nodes straight to the workspace's store, call a tool, and check its
 * answer or what the scorer recorded. The fixture shares the embedder and scorer with the engine,
 * so both sides see the same objects.
 */
#pragma once
// A server as the daemon builds it, over an engine in a temporary root with
// one bound workspace, the fake embedder and a scripted NLI scorer, called
// through its routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "hypergraph_core/construct.hpp"
#include "support/temp_dir.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_daemon/engine/workspace.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_ml/fake_embedder.hpp"
#include "velmora_rag/workspace_sync.hpp"

namespace velmora::daemon::mcp::testing {

// Every pair entailed, with the same scores.
class ScriptedScorer final : public ml::NliScorer {
 public:
  // Gives one fixed score per pair, so an empty list yields an empty result and still counts as a
  // call. The lock covers the writes to the two recorded fields; tests read them after the tool
  // call has returned.
  ml::NliResult score(const std::vector<ml::NliPair>& pairs, std::stop_token stop = {}) override {
    std::lock_guard lock(mutex_);
    calls += 1;
    // A default token has no stop source and answers false here, so true shows that a caller's
    // token came through.
    saw_stop_token = stop.stop_possible();
    return std::vector<ml::NliScore>(pairs.size(), ml::NliScore{0.9F, 0.05F, 0.05F, "entailment"});
  }
  std::string model_id() const override { return "nli-scripted"; }

  int calls = 0;
  bool saw_stop_token = false;

 private:
  std::mutex mutex_;
};

class EngineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both worker paths name folders that the fixture does not create; the embedder and scorer
    // come from the overrides instead.
    engine::EngineOptions options{.root = dir_ / "root",
                                  .pdf_worker_path = dir_ / "no-pdf-worker",
                                  .ml_worker_dir = dir_ / "no-ml-worker",
                                  .embedder_override = embedder_,
                                  .nli_override = scorer_};
    auto opened = engine::open_engine_with(std::move(options));
    ASSERT_TRUE(opened) << opened.error().flat();
    auto ws = engine::create_workspace(*opened);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
    // The workspace has to be created before this line, because the engine is moved into the
    // server and reached through server_ from here on.
    server_ = make_mcp_server(
        {.library_root = dir_ / "library", .workspace_id = common::Ulid{ws_.value()}, .engine = std::move(*opened)});
  }
  // Drops the fixture's hold on the server while the temporary folder still exists.
  void TearDown() override { server_.reset(); }

  // Each call gets a fresh peer record, so nothing is remembered between calls on that side.
  // Without a stop argument the token cannot be stopped.
  ToolOutcome call(const std::string& tool, nlohmann::json args, std::stop_token stop = {}) {
    CallContext ctx{server_, RequestContext{1, std::move(stop), std::make_shared<PeerRecord>()}, tool,
                    ToolArguments{std::move(args), {}}, false};
    return call_tool_route(ctx);
  }
  // The answer of a call that must succeed, read back as JSON.
  nlohmann::json answer(const std::string& tool, nlohmann::json args) {
    auto r = call(tool, std::move(args));
    // EXPECT is used because ASSERT cannot return from a function with a result; a failed call
    // gives a null json.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? nlohmann::json::parse(r->text) : nlohmann::json();
  }

  // The reference points into the engine's own store, so it must not be used after server_ is
  // reset. at() throws if the workspace is not registered.
  [[nodiscard]] const velmora::hypergraph_core::HypergraphStore& store() const {
    return *server_->engine.state->workspace_stores.read()->at(ws_);
  }
  // Appends a node to the bound workspace; `indexed` also syncs it into the
  // unified index as authoring would.
  velmora::hypergraph_core::Node add_node(const char* kind, nlohmann::json attrs, bool indexed = false) {
    auto& state = *server_->engine.state;
    auto registry = state.kind_registries.read()->at(ws_);
    auto node = velmora::hypergraph_core::node_new(velmora::hypergraph_core::NewNode{.id = std::nullopt,
                                                                   .workspace_id = ws_,
                                                                   .kind = *velmora::hypergraph_core::SchemaKind::make(kind),
                                                                   .schema_version = {0, 1},
                                                                   .attrs = std::move(attrs),
                                                                   .i18n = {},
                                                                   .created_at = std::nullopt,
                                                                   .created_by = velmora::hypergraph_core::PrincipalId::mint()},
                                          *registry);
    EXPECT_TRUE(node);
    EXPECT_TRUE(store().append_node(*node));
    // Without this step the node exists only in the store. Syncing uses the embedder the engine
    // was given, so stored and query vectors come from the same source.
    if (indexed) {
      EXPECT_TRUE(rag::sync_workspace_units(state.unified, *embedder_, ws_, *node));
    }
    return *node;
  }

  // Declared first and therefore destroyed last, after the server whose files lie in it.
  test_support::TempDir dir_{"engine-server"};
  std::shared_ptr<ml::FakeEmbedder> embedder_ = std::make_shared<ml::FakeEmbedder>();
  std::shared_ptr<ScriptedScorer> scorer_ = std::make_shared<ScriptedScorer>();
  velmora::hypergraph_core::WorkspaceId ws_;
  std::shared_ptr<const McpServer> server_;
};

}  // namespace velmora::daemon::mcp::testing
