// The registry's vector rows: a unit's vector is committed with its row, so
// a second handle on the same files (another daemon on the root) finds a
// unit the first wrote by its vector from its next query on, exactly as a
// handle opened afterwards (a new daemon) finds it, and a restart embeds
// nothing a session embedded.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/persist.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_rag/workspace_drafts.hpp"
#include "velmora_rag/workspace_reindex.hpp"
#include "velmora_rag/workspace_sync.hpp"

namespace ragtest {
namespace {

namespace hc = velmora::hypergraph_core;
namespace fs = std::filesystem;

const hc::WorkspaceId kWs = *hc::WorkspaceId::parse("01J00000000000000000000WSA");
constexpr const char* kClaim = "velmora.claim.assertion";

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char b[3];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X", v);
    out += b;
  }
  return out;
}

rag::UnifiedIndex open_handle(const fs::path& base, TestProbe* probe = nullptr) {
  auto opened = rag::open_unified_index(base, {}, probe);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
  if (!opened) throw std::runtime_error("open failed");
  return std::move(*opened);
}

std::vector<std::uint8_t> stored_form(rag::internal::IndexState& state, std::uint64_t id) {
  const std::uint64_t ids[] = {id};
  auto form = state.read_dense([&](const rag::internal::DenseStores& d) { return d.backend->stored_forms(ids); });
  return form ? *form : std::vector<std::uint8_t>{};
}

class VectorRowsTest : public StoreRagTest {
 protected:
  // A claim appended to the store and indexed by `on`, as its authoring
  // daemon does; its unit id.
  std::uint64_t author(rag::UnifiedIndex& on, const std::string& text) {
    auto node = workspace_node(kWs, kClaim, {{"text", text}});
    EXPECT_TRUE(store_->append_node(node));
    nodes_[text] = node.id.to_string();
    return index_node(on, node);
  }
  std::uint64_t index_node(rag::UnifiedIndex& on, const hc::Node& node) {
    auto synced = rag::sync_workspace_units(on, embedder_, kWs, node);
    EXPECT_TRUE(synced) << (synced ? "" : synced.error().message());
    return rag::unit_id(*rag::workspace_unit_drafts(kWs, node));
  }
  std::vector<rag::RagHit> query(rag::UnifiedIndex& on, const rag::RagQuery& q) {
    auto hits = rag::query_unified_index(on, embedder_, q);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().message());
    return hits ? *hits : std::vector<rag::RagHit>{};
  }
  // The queries the tools make of a text: dense-only and hybrid
  // (velmora_rag_query), and over the workspace's units (velmora_retrieve).
  std::vector<std::pair<std::string, rag::RagQuery>> queries_of(const std::string& text) {
    const std::string ws = kWs.to_string();
    return {{"dense", {text, std::nullopt, std::nullopt, std::nullopt, 5, false}},
            {"hybrid", {text, std::nullopt, std::nullopt, std::nullopt, 5, true}},
            {"workspace, hybrid", {text, rag::Corpus::Workspace, ws, std::nullopt, 5, true}},
            {"workspace claims, dense", {text, rag::Corpus::Workspace, ws, std::string(kClaim), 5, false}}};
  }
  // `handle`'s answers to every query of `text` are a new handle's.
  void expect_answers_as_a_new_handle(rag::UnifiedIndex& handle, const std::string& text) {
    auto fresh = open_handle(base_);
    for (const auto& [name, q] : queries_of(text)) {
      SCOPED_TRACE(name + ": " + text);
      EXPECT_EQ(query(handle, q), query(fresh, q));
    }
  }

  std::map<std::string, std::string> nodes_;  // text -> its node id
};

TEST_F(VectorRowsTest, AUnitsVectorRowIsCommittedWithItsRowAndReadBackExactly) {
  embedder_.table["the sky is blue"] = direction(3, 9, 0.2);
  auto node = workspace_node(kWs, kClaim, {{"text", "the sky is blue"}});
  ASSERT_TRUE(store_->append_node(node));
  const auto id = index_node(index(), node);
  const std::string where = " FROM unit_vectors WHERE id = " + std::to_string(rag::stored_unit_id(id));
  const auto sha = velmora::common::blake3("the sky is blue");
  EXPECT_EQ(raw_column(registry_file(), "SELECT hex(content_sha)" + where), std::vector<std::string>{upper_hex(sha)});
  EXPECT_EQ(raw_column(registry_file(), "SELECT length(vector)" + where), std::vector<std::string>{"196"});
  const auto form = stored_form(state(), id);
  ASSERT_EQ(form.size(), 196u);
  EXPECT_EQ(raw_column(registry_file(), "SELECT hex(vector)" + where), std::vector<std::string>{upper_hex(form)});

  // A handle opened now (no vector file was saved) holds the same bytes,
  // of the same text, with its filter values.
  TestProbe fresh_probe;
  auto fresh = open_handle(base_, &fresh_probe);
  EXPECT_EQ(stored_form(*fresh_probe.state, id), form);
  fresh_probe.state->read_dense([&](const rag::internal::DenseStores& d) {
    ASSERT_NE(d.vector_content.find(id), nullptr);
    EXPECT_EQ(*d.vector_content.find(id), sha);
    rag::internal::UnitFilterTable::Filter f{"workspace", kWs.to_string(), std::string(kClaim)};
    EXPECT_EQ(d.filters.allowed(f), std::vector<std::uint64_t>{id});
  });

  // Written again: one row, with a later seq. Removed: no row left.
  const auto seq = raw_column(registry_file(), "SELECT seq" + where);
  index_node(index(), node);
  ASSERT_EQ(raw_column(registry_file(), "SELECT COUNT(*)" + where), std::vector<std::string>{"1"});
  EXPECT_GT(std::stoll(raw_column(registry_file(), "SELECT seq" + where).at(0)), std::stoll(seq.at(0)));
  auto removed = rag::remove_project_units(index(), kWs.to_string(), [] { return true; });
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(raw_column(registry_file(), "SELECT COUNT(*) FROM unit_vectors"), std::vector<std::string>{"0"});
  EXPECT_EQ(registry_rows(), 0u);
}

// Three handles on one root, as three daemons: each claim one authors is
// the top hit for its own text in the others' very next dense and hybrid
// queries, above their own similar claims, and every answer is the one a
// handle opened afterwards gives.
TEST_F(VectorRowsTest, DaemonsFindEachOthersClaimsByMeaningAsANewOneDoes) {
  auto b = open_handle(base_);
  auto c = open_handle(base_);
  // Each of b's own claims lies near one of a's, a's text's own vector
  // nearer still.
  for (int i = 0; i < 6; ++i) {
    embedder_.table["a claims " + std::to_string(i)] = direction(10 + i);
    embedder_.table["b claims nearly " + std::to_string(i)] = direction(10 + i, 60, 0.5);
    author(b, "b claims nearly " + std::to_string(i));
  }
  for (int i = 0; i < 6; ++i) {
    const std::string text = "a claims " + std::to_string(i);
    author(index(), text);
    for (auto* other : {&b, &c}) {
      for (const auto& [name, q] : queries_of(text)) {
        SCOPED_TRACE(name + ": " + text);
        const auto hits = query(*other, q);
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits.front().native_id, nodes_[text]);
      }
      expect_answers_as_a_new_handle(*other, text);
    }
    // b's claims stay b's top hits for their own texts.
    expect_answers_as_a_new_handle(b, "b claims nearly " + std::to_string(i));
  }
}

// A unit written again with another text by one handle is found by its new
// text in the other's next query and no longer by its old one, and a unit
// one handle removes is in no answer of the other: each as a new handle
// answers.
TEST_F(VectorRowsTest, AUnitRewrittenOrRemovedByOneDaemonIsSeenSoByTheOther) {
  auto b = open_handle(base_);
  embedder_.table["entry, first title"] = direction(20);
  embedder_.table["entry, second title"] = direction(30);
  embedder_.table["another entry"] = direction(20, 30, 0.7);
  auto entry = [&](const std::string& key, const std::string& text) {
    rag::UnitBatch batch;
    auto d = rag::new_unit_draft(rag::Corpus::Library, std::nullopt, "entry", key, 0, text);
    const auto id = rag::unit_id(d);
    batch.units.push_back({id, std::move(d)});
    batch.take_out = {id};
    EXPECT_TRUE(rag::write_unit_batch(index(), embedder_, batch));
    return id;
  };
  entry("smith2020", "entry, first title");
  entry("doe2021", "another entry");
  auto first = query(b, {"entry, first title", std::nullopt, std::nullopt, std::nullopt, 5, false});
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().native_id, "smith2020");

  entry("smith2020", "entry, second title");
  for (const char* text : {"entry, second title", "entry, first title"}) {
    SCOPED_TRACE(text);
    auto hits = query(b, {text, std::nullopt, std::nullopt, std::nullopt, 5, false});
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front().native_id, std::string(text) == "entry, second title" ? "smith2020" : "doe2021");
    expect_answers_as_a_new_handle(b, text);
  }

  const auto rows = rag::registry_rows_of_corpus(index(), rag::Corpus::Library);
  ASSERT_TRUE(rows);
  std::vector<std::uint64_t> gone;
  for (const auto& r : *rows)
    if (r.native_id == "smith2020") gone.push_back(r.id);
  rag::UnitBatch removal;
  removal.take_out = gone;
  removal.delete_rows = gone;
  ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, removal));
  for (const char* text : {"entry, second title", "another entry"}) {
    SCOPED_TRACE(text);
    for (const auto& hit : query(b, {text, std::nullopt, std::nullopt, std::nullopt, 5, true}))
      EXPECT_NE(hit.native_id, "smith2020");
    expect_answers_as_a_new_handle(b, text);
  }
}

// A session's claims are in the registry's vector rows: the next start
// embeds none of them, whether it ended after its own start-up's save or a
// handle beside it wrote them, and it does not save the vector file again
// for a few rows. Once the rows read at a start are many, it saves, and the
// start after that reads none.
TEST_F(VectorRowsTest, ARestartEmbedsNothingASessionEmbedded) {
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(store_->append_node(workspace_node(kWs, kClaim, {{"text", "stored " + std::to_string(i)}})));
  ASSERT_TRUE(rag::reindex_workspace_units(index(), embedder_, kWs, *store_));
  ASSERT_TRUE(rag::persist_unified_index(index()));
  const auto tvim = rag_dir() / "unified.tvim";
  for (int i = 0; i < 2; ++i) author(index(), "authored in the session " + std::to_string(i));
  {
    auto beside = open_handle(base_);
    author(beside, "authored beside it");
  }
  const auto saved = fs::last_write_time(tvim);

  open();  // the restart
  EXPECT_EQ(dense_len(), 43u);
  embedder_.calls = 0;
  auto r = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->units, 43u);
  EXPECT_EQ(r->embedded, 0u);
  EXPECT_EQ(embedder_.calls, 0);
  ASSERT_TRUE(rag::persist_unified_index(index()));
  EXPECT_EQ(fs::last_write_time(tvim), saved) << "three rows need no save of the vector file";
  for (const char* text : {"authored in the session 1", "authored beside it"})
    expect_answers_as_a_new_handle(index(), text);

  for (int i = 0; i < 4; ++i) author(index(), "more of the session " + std::to_string(i));
  open();
  embedder_.calls = 0;
  auto second = rag::reindex_workspace_units(index(), embedder_, kWs, *store_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->embedded, 0u);
  EXPECT_EQ(embedder_.calls, 0);
  ASSERT_TRUE(rag::persist_unified_index(index()));  // 7 rows of 47 vectors: saved
  EXPECT_NE(fs::last_write_time(tvim), saved);
  const auto record = rag::internal::load_vector_content(rag_dir());
  EXPECT_EQ(record.content.size(), 47u);
  EXPECT_EQ(std::to_string(record.rows_held), raw_column(registry_file(), "SELECT max(seq) FROM unit_vectors").at(0));
  open();
  EXPECT_EQ(state().read_dense([](const rag::internal::DenseStores& d) { return d.backend->rows_applied(); }), 0u);
  EXPECT_EQ(dense_len(), 47u);
}

// A registry of an earlier version has no vector rows: the open adds the
// table, the vectors of unified.tvim serve as before, and new writes get
// their rows.
TEST_F(VectorRowsTest, AnEarlierRegistryGetsTheTableAndKeepsItsVectors) {
  embedder_.table["written before the upgrade"] = direction(40);
  author(index(), "written before the upgrade");
  ASSERT_TRUE(rag::persist_unified_index(index()));
  index_.reset();
  raw_exec(registry_file(), "DROP TABLE unit_vectors; DELETE FROM sqlite_sequence");
  ASSERT_EQ(raw_column(registry_file(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'unit_vectors'"),
            std::vector<std::string>{"0"});

  open();
  EXPECT_EQ(raw_column(registry_file(), "SELECT COUNT(*) FROM unit_vectors"), std::vector<std::string>{"0"});
  EXPECT_EQ(dense_len(), 1u);
  auto hits = query(index(), {"written before the upgrade", std::nullopt, std::nullopt, std::nullopt, 1, false});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].native_id, nodes_["written before the upgrade"]);
  author(index(), "written after it");
  EXPECT_EQ(raw_column(registry_file(), "SELECT COUNT(*) FROM unit_vectors"), std::vector<std::string>{"1"});
}

// registry.sqlite deleted and made anew beside the vector file it was saved
// with: the record's rows are of the old registry, and the new one numbers
// its rows from 1 again. Its rows are read all the same, so a claim one
// handle authors is the other's top hit.
TEST_F(VectorRowsTest, ARegistryMadeAnewBesideAnOldVectorFileIsFollowedFromItsFirstRow) {
  for (int i = 0; i < 3; ++i) author(index(), "before the registry went " + std::to_string(i));
  ASSERT_TRUE(rag::persist_unified_index(index()));
  ASSERT_GE(rag::internal::load_vector_content(rag_dir()).rows_held, 3);
  index_.reset();
  for (const char* f : {"registry.sqlite", "registry.sqlite-wal", "registry.sqlite-shm"}) fs::remove(rag_dir() / f);

  open();
  auto b = open_handle(base_);
  embedder_.table["after the registry went"] = direction(50);
  author(index(), "after the registry went");
  auto hits = query(b, {"after the registry went", std::nullopt, std::nullopt, std::nullopt, 3, false});
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().native_id, nodes_["after the registry went"]);
}

// A unit's vector row and units row land together or not at all: a write
// SQLite refuses at either leaves neither, no vector in the writer's
// memory, and nothing for another handle to find.
TEST_F(VectorRowsTest, ARefusedRowLeavesNoVectorRowAndARefusedVectorRowNoRow) {
  auto b = open_handle(base_);
  struct Row {
    const char* name;
    const char* trigger;
  };
  const Row rows[] = {
      {"the units row refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON units BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"the vector row refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON unit_vectors BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = std::string("refused: ") + row.name;
    raw_exec(registry_file(), row.trigger);
    auto node = workspace_node(kWs, kClaim, {{"text", text}});
    ASSERT_TRUE(store_->append_node(node));
    auto synced = rag::sync_workspace_units(index(), embedder_, kWs, node);
    ASSERT_FALSE(synced);
    EXPECT_NE(synced.error().message().find("refused"), std::string::npos) << synced.error().message();
    raw_exec(registry_file(), "DROP TRIGGER refuse");
    EXPECT_EQ(registry_rows(), 0u);
    EXPECT_EQ(raw_column(registry_file(), "SELECT COUNT(*) FROM unit_vectors"), std::vector<std::string>{"0"});
    EXPECT_EQ(dense_len(), 0u);
    EXPECT_TRUE(query(b, {text, std::nullopt, std::nullopt, std::nullopt, 5, true}).empty());
  }
}

}  // namespace
}  // namespace ragtest
