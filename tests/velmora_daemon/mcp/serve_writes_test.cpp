// Writes through the connection: an authoring call held in its index sync
// when the client cancels it or the input ends still stores its claim with
// every edge (and is answered unless cancelled); a call still waiting for the store when it is cancelled stores
// nothing. The engine is closed for writes after serving, as the daemon does
// before it exits.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "support/temp_dir.hpp"
#include "serving.hpp"
#include "test_support.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_daemon/engine/gated_embedder.hpp"
#include "velmora_daemon/engine/test_nodes.hpp"
#include "velmora_daemon/engine/workspace.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/connection.hpp"

namespace velmora::daemon::mcp {
namespace {

namespace fs = std::filesystem;
namespace hg = velmora::hypergraph_core;
using nlohmann::json;
using testing::initialize_params;
using testing::notification;
using testing::request;

json tool_call(const char* id, const char* name, json args) {
  return request(id, "tools/call", {{"name", name}, {"arguments", std::move(args)}});
}

// One engine with a held embedder and one connection to it.
class Served {
 public:
  Served() {
    auto opened = engine::open_engine_with(engine::EngineOptions{.root = dir_ / "root",
                                                                 .pdf_worker_path = dir_ / "no-pdf-worker",
                                                                 .ml_worker_dir = dir_ / "no-ml-worker",
                                                                 .embedder_override = embedder,
                                                                 .nli_override = nullptr});
    EXPECT_TRUE(opened) << opened.error().flat();
    auto ws = engine::create_workspace(*opened);
    EXPECT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
    state_ = opened->state;
    store_ = state_->workspace_stores.read()->at(ws_);
    server_ = make_mcp_server(
        {.library_root = dir_ / "library", .workspace_id = common::Ulid{ws_.value()}, .engine = std::move(*opened)});
    done_ = std::async(std::launch::async, [this] { return serve(server_, in.fd(), out.fd()); });
  }
  ~Served() {
    embedder->release();
    in.close();
    (void)testing::end_of(done_);
    engine::close_writes(*state_);
    server_.reset();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  void handshake() {
    in.push(request(0, "initialize", initialize_params()));
    EXPECT_EQ(out.message(0)["id"], 0);
    in.push(notification("notifications/initialized"));
  }
  // The input ends and the held embedding is let go; once serving has
  // ended the engine is closed for writes, as the daemon does on its way out.
  void end_and_close() {
    in.close();
    embedder->release();
    EXPECT_TRUE(testing::end_of(done_).has_value());
    engine::close_writes(*state_);
  }

  hg::NodeId add_span(const char* text) {
    return engine::testing::append_test_node(*store_, ws_, "velmora.evidence.pdf_span", {{"text", text}}).id;
  }
  [[nodiscard]] std::vector<hg::Node> nodes(std::string_view kind) const {
    auto found = store_->nodes_by_kind(ws_, *hg::SchemaKind::make(std::string(kind)));
    EXPECT_TRUE(found);
    return found ? *found : std::vector<hg::Node>{};
  }
  [[nodiscard]] std::size_t edges_from(hg::NodeId source) const {
    auto found = store_->edges_from(source);
    EXPECT_TRUE(found);
    return found ? found->size() : 0;
  }

  // First, so it goes last: after the engine's files are closed.
  test_support::TempDir dir_{"serve-writes"};
  std::shared_ptr<engine::testing::GatedEmbedder> embedder = std::make_shared<engine::testing::GatedEmbedder>();
  testing::ChannelSource in;
  testing::ChannelSink out;

 private:
  hg::WorkspaceId ws_;
  std::shared_ptr<engine::EngineState> state_;
  std::shared_ptr<hg::HypergraphStore> store_;
  std::shared_ptr<const McpServer> server_;
  std::future<std::expected<void, ServeError>> done_;
};

TEST(ServeWrites, AuthoringHeldInItsSyncEndsWholeWhateverEndsTheRequest) {
  struct Row {
    const char* name;
    bool cancelled;  // notifications/cancelled before the input ends
  } rows[] = {{"cancelled, then the input ends", true}, {"the input ends", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Served s;
    s.handshake();
    const auto one = s.add_span("first span");
    const auto two = s.add_span("second span");
    s.in.push(tool_call(
        "a", "velmora_author_claim",
        {{"text", "water boils at 100 C"},
         {"evidence",
          {{{"kind", "node_id"}, {"id", one.to_string()}}, {{"kind", "node_id"}, {"id", two.to_string()}}}}}));
    s.embedder->wait_entered();
    if (row.cancelled) s.in.push(notification("notifications/cancelled", {{"requestId", "a"}, {"reason", "user"}}));
    s.end_and_close();

    const auto claims = s.nodes(claims::kKindClaimAssertion);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(s.edges_from(claims[0].id), 2u);
    EXPECT_EQ(s.embedder->stopped(), 0);
    // A cancelled call is not answered; one the input's end left running is.
    EXPECT_EQ(s.out.finish().size(), row.cancelled ? 1u : 2u);
  }
}

TEST(ServeWrites, ACallCancelledBeforeItReachesTheStoreStoresNothing) {
  Served s;
  s.handshake();
  const auto span = s.add_span("a span");
  // "a" holds the store map in its index sync, so "b" cannot have appended
  // anything when its cancel comes.
  s.in.push(tool_call("a", "velmora_author_claim",
                      {{"text", "held"}, {"evidence", {{{"kind", "node_id"}, {"id", span.to_string()}}}}}));
  s.embedder->wait_entered();
  s.in.push(tool_call("b", "velmora_register_no_findings",
                      {{"agent", "reviewer"}, {"scope_summary", "the span"}, {"scope_node_ids", {span.to_string()}}}));
  s.in.push(tool_call("c", "velmora_author_claim", {{"text", "queued behind"}}));
  for (const char* id : {"a", "b", "c"})
    s.in.push(notification("notifications/cancelled", {{"requestId", id}, {"reason", "user"}}));
  s.end_and_close();

  const auto claims = s.nodes(claims::kKindClaimAssertion);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].attrs["text"], "held");
  EXPECT_EQ(s.edges_from(claims[0].id), 1u);
  EXPECT_TRUE(s.nodes(claims::kKindNoFindingsAttestation).empty());
  EXPECT_EQ(s.out.finish().size(), 1u);
}

}  // namespace
}  // namespace velmora::daemon::mcp
