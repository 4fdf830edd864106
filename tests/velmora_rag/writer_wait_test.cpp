// Writes and the full-text writer lock that another process may hold: a call
// gives up after a bounded wait and writes nothing, a start-up's batch waits
// on and says so, a stop ends any wait; and a batch goes in parts, each whole
// before the next begins, so a stop or a kill leaves at most one part behind.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/internal/lexical_index.hpp"
#include "velmora_rag/persist.hpp"
#include "velmora_rag/workspace_reindex.hpp"
#include "velmora_rag/workspace_sync.hpp"

namespace ragtest {
namespace {

namespace hc = velmora::hypergraph_core;
using nlohmann::json;

const hc::WorkspaceId kWs = *hc::WorkspaceId::parse("01J00000000000000000000WSB");

class WriterWaitTest : public StoreRagTest {
 protected:
  void SetUp() override {
    StoreRagTest::SetUp();
    (void)index();  // the full-text folder exists from here
  }
  hc::Node claim(const std::string& text, bool stored = true) {
    auto node = hc::node_new(hc::NewNode{std::nullopt,
                                         kWs,
                                         *hc::SchemaKind::make("velmora.claim.assertion"),
                                         {0, 1},
                                         {{"text", text}},
                                         {},
                                         1700000000,
                                         hc::PrincipalId::mint()},
                             *hc::kind_registry_new());
    EXPECT_TRUE(node);
    if (stored) {
      EXPECT_TRUE(store_->append_node(*node));
    }
    return *node;
  }
  void claims(int n) {
    for (int i = 0; i < n; ++i) claim("claim " + std::to_string(i));
  }
};

TEST_F(WriterWaitTest, ACallGivesUpAfterTheBoundNamingTheBusyIndexAndWritesNothing) {
  const auto node = claim("a claim to index", false);
  {
    HeldWriter other(lexical_dir());
    auto r = rag::sync_workspace_units(index(), embedder_, kWs, node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invariant: the full-text index is busy: another process is writing " +
                                       lexical_dir().string() + " (its writer lock stayed taken for 5 s)");
    expect_counts(0);
  }
  // The same call again, once the other writer is gone, lands whole.
  ASSERT_TRUE(rag::sync_workspace_units(index(), embedder_, kWs, node));
  expect_counts(1);
}

TEST_F(WriterWaitTest, AStartUpReindexWaitsForTheWriterAndSaysSo) {
  claims(3);
  velmora::test_support::ScopedLogCapture log;
  std::optional<HeldWriter> other(std::in_place, lexical_dir());
  std::optional<std::expected<rag::ReindexCounts, rag::RagError>> done;
  std::jthread reindex([&] { done = rag::reindex_workspace_units(index(), embedder_, kWs, *store_); });
  const auto busy = "the full-text index is busy: another process holds its writer lock; waiting for it";
  while (log->matching(velmora::log::Level::Warn, busy).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto warned = log->matching(velmora::log::Level::Warn, busy);
  EXPECT_EQ(warned.front().field("index"), lexical_dir().string());
  other.reset();
  reindex.join();
  ASSERT_TRUE(done && *done) << (done ? done->error().message() : "");
  expect_counts(3);
}

TEST_F(WriterWaitTest, AStopEndsTheWaitForTheWriterAtOnce) {
  claims(3);
  velmora::test_support::ScopedLogCapture log;
  HeldWriter other(lexical_dir());
  std::stop_source stop;
  std::atomic<bool> embedded{false};
  embedder_.on_texts = [&](std::size_t) { embedded = true; };
  std::optional<std::expected<rag::ReindexCounts, rag::RagError>> done;
  std::jthread reindex(
      [&] { done = rag::reindex_workspace_units(index(), embedder_, kWs, *store_, stop.get_token()); });
  // Once the batch waits for the writer (its first part is embedded).
  while (!embedded) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
  reindex.join();
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().message(), rag::internal::kWriterWaitStopped);
  EXPECT_EQ(done->error().code(), rag::RagErrc::stopped);
  expect_counts(0);
}

// A stop asked for while a part is written ends the batch once that part is
// whole: rows, documents and vectors agree, and a later re-index writes the
// rest, embedding only what has no vector.
TEST_F(WriterWaitTest, AStopDuringAPartEndsTheBatchWithThatPartWhole) {
  claims(5000);
  std::stop_source stop;
  probe_.on_commit = [&](std::span<const rag::internal::LexicalIndex::Change>) {
    stop.request_stop();
    return std::expected<void, rag::RagError>{};
  };
  auto r = rag::reindex_workspace_units(index(), embedder_, kWs, *store_, stop.get_token());
  probe_.on_commit = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), rag::kBatchStopped);
  EXPECT_EQ(r.error().code(), rag::RagErrc::stopped);
  expect_counts(2048);

  auto rest = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->embedded, 5000u - 2048u);
  expect_counts(5000);
}

// A daemon killed between a part's rows and its documents leaves that one
// part's rows without documents (its vectors unsaved, but in their vector
// rows); the next start writes their documents, embeds the units no part
// wrote, and nothing of the other parts.
TEST_F(WriterWaitTest, AKillBetweenAPartsRowsAndItsDocumentsLeavesOnePartForTheNextStart) {
  claims(5000);
  // The first part whole and saved, as a start would leave it.
  {
    // A copy of the source shares its stop state, and outlives this block.
    std::stop_source stop;
    probe_.on_commit = [stop](std::span<const rag::internal::LexicalIndex::Change>) mutable {
      stop.request_stop();
      return std::expected<void, rag::RagError>{};
    };
    ASSERT_FALSE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_, stop.get_token()));
    ASSERT_TRUE(rag::persist_unified_index(index()));
  }
  probe_.on_commit = nullptr;
  index_.reset();
  store_.reset();

  // The next start, in a process of its own (a fork of this one, which has
  // threads, could not start the re-index's under ThreadSanitizer), killed
  // as its second part's documents are committed.
  std::string program = VELMORA_RAG_KILLED_START;
  std::string base = base_.string();
  std::string workspace = kWs.to_string();
  char* argv[] = {program.data(), base.data(), workspace.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(registry_rows(), 4096u);
  EXPECT_EQ(lexical_docs(), 2048u);

  auto s = hc::HypergraphStore::open(base_ / "ws.sqlite");
  ASSERT_TRUE(s);
  store_.emplace(std::move(*s));
  open();
  EXPECT_EQ(dense_len(), 4096u);
  auto healed = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(healed) << healed.error().message();
  EXPECT_EQ(healed->embedded, 5000u - 4096u);
  EXPECT_EQ(healed->written, 2048u);
  expect_counts(5000);
}

}  // namespace
}  // namespace ragtest
