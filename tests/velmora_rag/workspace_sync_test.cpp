#include "velmora_rag/workspace_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/persist.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_rag/workspace_drafts.hpp"
#include "velmora_rag/workspace_reindex.hpp"

namespace ragtest {
namespace {

namespace hc = velmora::hypergraph_core;
using nlohmann::json;
using rag::Corpus;

const hc::WorkspaceId kWs = *hc::WorkspaceId::parse("01J00000000000000000000WSA");

hc::Node make_node(const char* kind, json attrs) { return workspace_node(kWs, kind, std::move(attrs)); }

class SyncTest : public StoreRagTest {
 protected:
  hc::Node append(const char* kind, json attrs) {
    auto node = make_node(kind, std::move(attrs));
    EXPECT_TRUE(store_->append_node(node));
    return node;
  }
};

TEST_F(SyncTest, ReindexWritesAgreeingRowsDocumentsAndVectors) {
  const auto claim = append("velmora.claim.assertion", {{"text", "the sky is blue"}});
  append("velmora.evidence.pdf_span", {{"text", "spectral measurements"}});
  const auto fn = append("velmora.code.fn", {{"canonical_path", "crate::sky"}, {"signature_summary", "fn sky()"}});
  append("velmora.finding", {{"text", "not indexed"}});
  append("velmora.claim.assertion", {{"text", "  "}});

  auto n = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->units, 3u);
  EXPECT_EQ(embedder_.calls, 1);  // one batch for the whole workspace
  expect_counts(3);

  // The three stores agree on the ids.
  auto claim_id = rag::unit_id(*rag::workspace_unit_drafts(kWs, claim));
  auto fn_id = rag::unit_id(*rag::workspace_unit_drafts(kWs, fn));
  for (auto id : {claim_id, fn_id}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(has_vector(id));
    EXPECT_EQ(registry_rows("id = " + std::to_string(rag::stored_unit_id(id))), 1u);
    EXPECT_EQ(lexical_docs({id_term(id)}), 1u);
  }
  EXPECT_EQ(raw_column(registry_file(),
                       "SELECT corpus || '|' || project || '|' || kind || '|' || native_id || '|' || ord || '|' || "
                       "model || '|' || model_dim || '|' || model_ver || '|' || excerpt FROM units WHERE id = " +
                           std::to_string(rag::stored_unit_id(fn_id))),
            std::vector<std::string>{"workspace|" + kWs.to_string() + "|velmora.code.fn|" + fn.id.to_string() +
                                     "|0|table-embedder|384|1|fn sky() crate::sky"});
  EXPECT_EQ(lexical_docs({"spectral"}), 1u);

  // Again: every store is replaced by id, nothing doubles.
  ASSERT_TRUE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_));
  expect_counts(3);
}

// A node row another program wrote that does not read leaves its kind out
// of the re-index; the other kinds are indexed and the row is named.
TEST_F(SyncTest, AKindWhoseRowDoesNotReadIsLeftOutAndNamed) {
  append("velmora.claim.assertion", {{"text", "a claim that reads"}});
  append("velmora.evidence.pdf_span", {{"text", "a span that reads"}});
  const std::string bad = hc::NodeId::mint().to_string();
  raw_exec(base_ / "ws.sqlite", "INSERT INTO nodes VALUES ('" + bad + "', '" + kWs.to_string() +
                                    "', 'velmora.claim.assertion', '0.1', '{\"text\":\"x\"}', '{}', 'h', 'soon', '" +
                                    hc::PrincipalId::mint().to_string() + "')");
  velmora::test_support::ScopedLogCapture log;
  auto n = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->units, 1u);  // the span only
  EXPECT_EQ(lexical_docs({"span"}), 1u);
  EXPECT_EQ(lexical_docs({"claim"}), 0u);
  const auto warned = log->matching(velmora::log::Level::Warn, "re-index left out a kind whose nodes do not read");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("kind"), "velmora.claim.assertion");
  EXPECT_EQ(warned[0].field("node"), bad);
  EXPECT_EQ(warned[0].field("workspace"), kWs.to_string());
}

// A workspace larger than one call's bound: the texts go in calls of at
// most 256, and the stores end as one batch would have left them.
TEST_F(SyncTest, ALargeWorkspaceIsEmbeddedInBoundedCalls) {
  std::vector<hc::Node> claims;
  for (int i = 0; i < 600; ++i)
    claims.push_back(append("velmora.claim.assertion", {{"text", "claim " + std::to_string(i) + " on topic"}}));
  std::vector<std::size_t> sizes;
  embedder_.on_texts = [&](std::size_t n) { sizes.push_back(n); };
  auto n = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->units, 600u);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 88}));
  expect_counts(600);
  // Each unit holds its own text's vector: its text finds it first.
  for (int i : {0, 255, 256, 511, 512, 599}) {
    SCOPED_TRACE(i);
    rag::RagQuery q;
    q.text = "claim " + std::to_string(i) + " on topic";
    q.k = 1;
    auto hits = rag::query_unified_index(index(), embedder_, q);
    ASSERT_TRUE(hits && hits->size() == 1);
    EXPECT_EQ(hits->front().native_id, claims[static_cast<std::size_t>(i)].id.to_string());
  }
}

// A failed call ends the re-index. Units are written in parts of 2048, each
// embedded in calls of 256; the parts written before the failing call's
// stay written, as steps before a failure always did, and nothing after.
TEST_F(SyncTest, AFailedCallEndsTheReindexAfterTheEarlierParts) {
  for (int i = 0; i < 5000; ++i) append("velmora.claim.assertion", {{"text", "claim " + std::to_string(i)}});
  struct Row {
    int fail_at;
    std::size_t written;
  } rows[] = {{1, 0}, {8, 0}, {9, 2048}, {20, 4096}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fail_at);
    index_.reset();
    std::filesystem::remove_all(rag_dir());
    embedder_.calls = 0;
    embedder_.fail = ml::MlError::timeout(std::chrono::seconds(60));
    embedder_.fail_at_call = row.fail_at;
    auto n = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "worker timed out after 60s");
    EXPECT_EQ(embedder_.calls, row.fail_at);
    expect_counts(row.written);
  }
}

// Counts, per commit of one connection, the rows written to the tables a
// unit's write touches, and keeps the largest count.
struct CommitSizes {
  std::size_t current = 0, largest = 0, commits = 0;
  void watch(sqlite3* db, const char* table) {
    watched = table;
    sqlite3_update_hook(
        db,
        [](void* self, int, const char*, const char* t, sqlite3_int64) {
          auto* me = static_cast<CommitSizes*>(self);
          if (std::string_view(t) == me->watched) ++me->current;
        },
        this);
    sqlite3_commit_hook(
        db,
        [](void* self) {
          auto* me = static_cast<CommitSizes*>(self);
          me->largest = std::max(me->largest, me->current);
          me->current = 0;
          ++me->commits;
          return 0;
        },
        this);
  }
  const char* watched = "";
};

// No transaction of a batch write holds more than 2048 units (fewer rows
// when the transaction's time runs out first), nor one full-text commit,
// whatever the batch's size: another daemon on the same files waits at most
// for about one.
TEST_F(SyncTest, BatchWritesCommitInTransactionsOfBoundedSize) {
  for (int i = 0; i < 5000; ++i) append("velmora.claim.assertion", {{"text", "claim " + std::to_string(i)}});
  CommitSizes rows;
  rows.watch(registry_connection(), "units");
  std::size_t largest_write = 0, writes = 0;
  probe_.on_commit = [&](std::span<const rag::internal::LexicalIndex::Change> changes) {
    largest_write = std::max(largest_write, changes.size());
    ++writes;
    return std::expected<void, rag::RagError>{};
  };
  ASSERT_TRUE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_));
  probe_.on_commit = nullptr;
  expect_counts(5000);
  EXPECT_LE(rows.largest, 2048u);
  EXPECT_LE(largest_write, 2048u);
  EXPECT_GT(rows.largest, 0u);
  EXPECT_GE(rows.commits, 3u);
  EXPECT_GE(writes, 3u);
  sqlite3_update_hook(registry_connection(), nullptr, nullptr);
  sqlite3_commit_hook(registry_connection(), nullptr, nullptr);
}

// A re-index over what an earlier one left embeds nothing and writes
// nothing, and reads nothing of the nodes but their ids; a lost document
// is written again from its node, without embedding, as the vector is still
// of that text; a unit whose vector is gone or of another text is embedded.
TEST_F(SyncTest, AReindexEmbedsOnlyWhatHasNoVectorAndRewritesOnlyWhatDiffers) {
  std::vector<hc::Node> claims;
  for (int i = 0; i < 10; ++i)
    claims.push_back(append("velmora.claim.assertion", {{"text", "claim " + std::to_string(i)}}));
  ASSERT_TRUE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_));
  raw_exec(registry_file(), "UPDATE units SET updated_at = 1");
  auto written = [&] {
    return std::pair{sqlite3_total_changes64(registry_connection()), lexical_revision(lexical_dir())};
  };
  const auto before = written();

  embedder_.calls = 0;
  auto again = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(embedder_.calls, 0);
  EXPECT_EQ(again->units, 10u);
  EXPECT_EQ(again->embedded, 0u);
  EXPECT_EQ(again->written, 0u);
  EXPECT_EQ(written(), before) << "nothing written";
  EXPECT_EQ(registry_rows("updated_at = 1"), 10u);
  expect_counts(10);

  auto id_of = [&](int i) {
    return rag::unit_id(*rag::workspace_unit_drafts(kWs, claims[static_cast<std::size_t>(i)]));
  };
  remove_document(lexical_dir(), id_of(3));
  forget_vector(id_of(5));  // as a vector file of an earlier save might lack it
  const auto other_text = rag::internal::parse_content_sha(std::string(64, 'a'));
  set_vector_text(id_of(6), *other_text);  // a vector of another text
  std::vector<std::size_t> sent;
  embedder_.on_texts = [&](std::size_t n) { sent.push_back(n); };
  auto healed = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(healed) << healed.error().message();
  EXPECT_EQ(healed->embedded, 2u);
  EXPECT_EQ(healed->written, 1u);
  EXPECT_EQ(sent, std::vector<std::size_t>{2});
  expect_counts(10);
  EXPECT_EQ(lexical_docs({"3"}), 1u);
  // Their rows hold what a write would put there: none is written again.
  EXPECT_EQ(registry_rows("updated_at = 1"), 10u);
}

// A row of another model, or a row newer than the vector (its content_sha
// is not the one the vector was recorded with), has its unit embedded
// again; so does every unit for an embedder of another model id.
TEST_F(SyncTest, AVectorIsKeptOnlyForItsOwnTextAndModel) {
  std::vector<hc::Node> claims;
  for (int i = 0; i < 4; ++i)
    claims.push_back(append("velmora.claim.assertion", {{"text", "claim " + std::to_string(i)}}));
  ASSERT_TRUE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_));
  auto id_of = [&](int i) {
    return rag::unit_id(*rag::workspace_unit_drafts(kWs, claims[static_cast<std::size_t>(i)]));
  };
  raw_exec(registry_file(),
           "UPDATE units SET model = 'other-model' WHERE id = " + std::to_string(rag::stored_unit_id(id_of(1))));
  raw_exec(registry_file(), "UPDATE units SET content_sha = '" + std::string(64, 'b') +
                                "' WHERE id = " + std::to_string(rag::stored_unit_id(id_of(2))));
  auto r = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->embedded, 2u);
  expect_counts(4);
  EXPECT_EQ(registry_rows("model = 'table-embedder'"), 4u);

  embedder_.model = "a-new-model";
  auto all = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->embedded, 4u);
  EXPECT_EQ(registry_rows("model = 'a-new-model'"), 4u);
}

// A restart beside another daemon on the same files: what the other wrote
// meanwhile (rows, documents and vector rows, its vector file never saved)
// is not embedded again, every unit is there and found afterwards, and once
// the other saves its vectors a restart embeds nothing either. A registry
// without the vector rows (an earlier version's writes) has the restart
// embed what the other wrote, and nothing else.
TEST_F(SyncTest, ARestartBesideAnotherDaemonEmbedsNothingTheOtherEmbedded) {
  struct Row {
    const char* name;
    bool vector_rows;
    std::size_t embedded;
  };
  const Row rows[] = {{"with the vector rows", true, 0}, {"without them", false, 2}};
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++round;
    for (int i = 0; i < 6; ++i)
      append("velmora.claim.assertion", {{"text", "stored claim " + std::to_string(round) + std::to_string(i)}});
    open();
    ASSERT_TRUE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_));
    ASSERT_TRUE(rag::persist_unified_index(index()));

    auto other = rag::open_unified_index(base_);
    ASSERT_TRUE(other) << other.error().message();
    rag::UnitBatch batch;
    for (int i = 0; i < 2; ++i) {
      auto node = append("velmora.claim.assertion",
                         {{"text", "authored meanwhile " + std::to_string(round) + std::to_string(i)}});
      auto d = rag::workspace_unit_drafts(kWs, node);
      ASSERT_TRUE(d);
      batch.units.push_back({rag::unit_id(*d), *d});
    }
    ASSERT_TRUE(rag::write_unit_batch(*other, embedder_, batch));
    if (!row.vector_rows) raw_exec(registry_file(), "DELETE FROM unit_vectors");

    open();  // the restart: the vector file holds the units written before it
    embedder_.calls = 0;
    auto r = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
    ASSERT_TRUE(r) << r.error().message();
    const std::size_t all = 8u * static_cast<std::size_t>(round);
    EXPECT_EQ(r->units, all);
    EXPECT_EQ(r->embedded, row.embedded);
    expect_counts(all);
    auto hits = rag::query_unified_index(
        index(), embedder_,
        {"authored meanwhile " + std::to_string(round), std::nullopt, std::nullopt, std::nullopt, 10, true});
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(std::count_if(hits->begin(), hits->end(),
                            [&](const rag::RagHit& h) {
                              return h.excerpt.starts_with("authored meanwhile " + std::to_string(round));
                            }),
              2);

    ASSERT_TRUE(rag::persist_unified_index(*other));
    open();
    embedder_.calls = 0;
    auto again = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->embedded, 0u);
    EXPECT_EQ(embedder_.calls, 0);
    expect_counts(all);
    ASSERT_TRUE(rag::persist_unified_index(index()));
  }
}

TEST_F(SyncTest, ReindexOfAWorkspaceWithoutUnitsTouchesNothing) {
  append("velmora.finding", {{"text", "x"}});
  auto n = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->units, 0u);
  EXPECT_EQ(embedder_.calls, 0);
  expect_counts(0);
}

TEST_F(SyncTest, SyncingTheSameNodeAgainLeavesOneUnit) {
  const auto claim = append("velmora.claim.assertion", {{"text", "stable claim"}});
  ASSERT_TRUE(rag::sync_workspace_units(index(), embedder_, kWs, claim));
  const auto before = raw_column(registry_file(), "SELECT id || content_sha || excerpt FROM units");
  ASSERT_TRUE(rag::sync_workspace_units(index(), embedder_, kWs, claim));
  expect_counts(1);
  EXPECT_EQ(raw_column(registry_file(), "SELECT id || content_sha || excerpt FROM units"), before);
}

TEST_F(SyncTest, NodesWithoutAUnitNeverReachTheEmbedder) {
  for (const auto& node :
       {make_node("velmora.finding", {{"text", "x"}}), make_node("velmora.claim.assertion", {{"text", 12}})}) {
    ASSERT_TRUE(rag::sync_workspace_units(index(), embedder_, kWs, node));
  }
  EXPECT_EQ(embedder_.calls, 0);
  expect_counts(0);
}

// The embedder's failure, as every failure of a node's sync: an invariant
// error with the failure's own text.
TEST_F(SyncTest, EmbedderFailureIsAnInvariantErrorWithItsText) {
  embedder_.fail = ml::MlError::remote("model exploded");
  auto r = rag::sync_workspace_units(index(), embedder_, kWs, make_node("velmora.claim.assertion", {{"text", "c"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), velmora::retrieval::RetrievalError::Kind::Invariant);
  EXPECT_EQ(r.error().message(), "invariant: worker returned an error: model exploded");
  expect_counts(0);
}

TEST_F(SyncTest, MalformedEmbedderRepliesWriteNothing) {
  // A unit already stored must keep its vector, document and row.
  const auto kept = make_node("velmora.claim.assertion", {{"text", "kept"}});
  ASSERT_TRUE(rag::sync_workspace_units(index(), embedder_, kWs, kept));
  const auto kept_id = rag::unit_id(*rag::workspace_unit_drafts(kWs, kept));

  auto with_value = [](float v) {
    auto vec = direction(0);
    vec[5] = v;
    return std::vector<std::vector<float>>{vec};
  };
  struct Row {
    const char* name;
    std::vector<std::vector<float>> reply;
    std::string message;
  };
  const Row rows[] = {
      {"no vector", {}, "embedder returned 0 vectors for 1 texts"},
      {"two vectors", {direction(0), direction(1)}, "embedder returned 2 vectors for 1 texts"},
      {"short vector", {std::vector<float>(383, 0.1f)}, "embedder returned 383 values for text 0; the index holds 384"},
      {"NaN", with_value(std::numeric_limits<float>::quiet_NaN()),
       "embedder returned an unusable value NaN for text 0 at 5"},
      {"huge", with_value(1e17f), "embedder returned an unusable value 1e+17 for text 0 at 5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    embedder_.reply = row.reply;
    auto r = rag::sync_workspace_units(index(), embedder_, kWs, kept);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), velmora::retrieval::RetrievalError::Kind::Invariant);
    EXPECT_EQ(r.error().message(), "invariant: " + row.message);
    expect_counts(1);
    EXPECT_TRUE(has_vector(kept_id));
  }
}

// Another process holding registry.sqlite past the busy timeout, or a
// full-text write that fails, fails the write; the unit then has no vector
// and no document without its row, and every query still answers as many
// hits as it asks.
TEST_F(SyncTest, AStoreHeldByAnotherProcessLeavesNoHalfUnit) {
  struct Row {
    const char* name;
    bool lexical;  // the full-text write fails, rather than the registry's
    bool reindex;  // the start-up batch instead of one node's sync
  };
  const Row rows[] = {
      {"registry, one node", false, false},
      {"full text, one node", true, false},
      {"registry, re-index", false, true},
      {"full text, re-index", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    std::vector<hc::Node> kept;
    for (int i = 0; i < 5; ++i) {
      kept.push_back(append("velmora.claim.assertion", {{"text", "basalt " + std::to_string(i)}}));
      embedder_.table[kept.back().attrs["text"]] = direction(0, 1, 0.2 + 0.1 * i);
    }
    ASSERT_TRUE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_));
    // The new claim is the nearest to the query of every search below.
    const auto fresh = append("velmora.claim.assertion", {{"text", "basalt fresh"}});
    embedder_.table["basalt fresh"] = direction(0);
    embedder_.table["basalt"] = direction(0);
    const auto fresh_id = rag::unit_id(*rag::workspace_unit_drafts(kWs, fresh));

    sqlite3_busy_timeout(registry_connection(), 50);
    sqlite3* other = nullptr;
    const char* failure = row.lexical ? "the disk is full" : "database is locked";
    if (row.lexical) {
      probe_.on_commit = [&](std::span<const rag::internal::LexicalIndex::Change>) {
        return std::expected<void, rag::RagError>(std::unexpected(rag::RagError(failure)));
      };
    } else {
      ASSERT_EQ(sqlite3_open(registry_file().c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    if (row.reindex) {
      auto r = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), failure);
    } else {
      auto r = rag::sync_workspace_units(index(), embedder_, kWs, fresh);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), velmora::retrieval::RetrievalError::Kind::Invariant);
      EXPECT_EQ(r.error().message(), std::string("invariant: ") + failure);
    }
    probe_.on_commit = nullptr;
    if (other != nullptr) {
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    }

    EXPECT_FALSE(has_vector(fresh_id));
    expect_counts(5);
    for (const auto& node : kept) EXPECT_TRUE(has_vector(rag::unit_id(*rag::workspace_unit_drafts(kWs, node))));
    for (bool hybrid : {false, true}) {
      SCOPED_TRACE(hybrid ? "hybrid" : "dense");
      rag::RagQuery q{"basalt", std::nullopt, std::nullopt, std::nullopt, 5, hybrid};
      auto hits = rag::query_unified_index(index(), embedder_, q);
      ASSERT_TRUE(hits) << hits.error().message();
      EXPECT_EQ(hits->size(), 5u);
    }

    // Once the file is free the same write lands whole.
    if (row.reindex) {
      ASSERT_TRUE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_));
    } else {
      ASSERT_TRUE(rag::sync_workspace_units(index(), embedder_, kWs, fresh));
    }
    expect_counts(6);
    EXPECT_TRUE(has_vector(fresh_id));
  }
}

// A full-text write that fails inside its transaction leaves nothing queued
// that a later commit would publish as documents without rows.
TEST_F(SyncTest, AFailedFullTextWriteLeavesNothingQueued) {
  auto draft = [](const char* native, const char* text) {
    auto d = rag::new_unit_draft(Corpus::Workspace, kWs.to_string(), "velmora.claim.assertion", native, 0, text);
    return rag::BatchUnit{rag::unit_id(d), d};
  };
  auto first = draft("01J0000000000000000000000A", "first claim");
  auto second = draft("01J0000000000000000000000B", "second claim");
  probe_.on_commit = [&](std::span<const rag::internal::LexicalIndex::Change> changes) {
    for (const auto& c : changes)
      if (c.id == second.id) return std::expected<void, rag::RagError>(std::unexpected(rag::RagError("refused")));
    return std::expected<void, rag::RagError>{};
  };
  rag::UnitBatch batch{{first, second}, {first.id, second.id}, {}};
  auto r = rag::write_unit_batch(index(), embedder_, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused");
  expect_counts(0);

  probe_.on_commit = nullptr;
  auto third = draft("01J0000000000000000000000C", "third claim");
  ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, rag::UnitBatch{{third}, {third.id}, {}}));
  expect_counts(1);
}

// A batch writes each unit's row before its document, so a reader (another
// daemon's search) never meets a document whose unit has no row; and when a
// document does not land, its unit comes out whole, an older document of it
// included, so none is left without its row.
TEST_F(SyncTest, RowsLandBeforeTheirDocumentsAndAFailedDocumentTakesItsUnitOut) {
  auto draft = [](const char* native, const char* text) {
    auto d = rag::new_unit_draft(Corpus::Workspace, kWs.to_string(), "velmora.claim.assertion", native, 0, text);
    return rag::BatchUnit{rag::unit_id(d), d};
  };
  const auto a = draft("01J0000000000000000000000A", "first claim");
  const auto b = draft("01J0000000000000000000000B", "second claim");
  std::size_t rowless = 0, checked = 0;
  probe_.on_commit = [&](std::span<const rag::internal::LexicalIndex::Change> changes) {
    for (const auto& c : changes) {
      ++checked;
      if (c.draft && registry_rows("id = " + std::to_string(rag::stored_unit_id(c.id))) == 0) ++rowless;
    }
    return std::expected<void, rag::RagError>{};
  };
  ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, rag::UnitBatch{{a, b}, {a.id, b.id}, {}}));
  EXPECT_EQ(checked, 2u);
  EXPECT_EQ(rowless, 0u);
  expect_counts(2);

  // `a` retitled: its row is written, its new document refused.
  auto retitled = draft("01J0000000000000000000000A", "first claim, retitled");
  probe_.on_commit = [&](std::span<const rag::internal::LexicalIndex::Change> changes) {
    for (const auto& c : changes)
      if (c.draft && c.id == retitled.id)
        return std::expected<void, rag::RagError>(std::unexpected(rag::RagError("refused")));
    return std::expected<void, rag::RagError>{};
  };
  auto r = rag::write_unit_batch(index(), embedder_, rag::UnitBatch{{retitled}, {a.id, retitled.id}, {}});
  probe_.on_commit = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused");
  expect_counts(1);  // `b` whole; nothing of `a`, old or new
  EXPECT_EQ(lexical_docs({"first"}), 0u);
  EXPECT_EQ(registry_rows("native_id = '01J0000000000000000000000A'"), 0u);
}

}  // namespace
}  // namespace ragtest
