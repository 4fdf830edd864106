#include "velmora_compose/workspace_retriever.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <map>

#include "support/temp_dir.hpp"
#include "velmora_compose/semantic_layer.hpp"
#include "velmora_retrieval/dense_index.hpp"

namespace velmora::compose {
namespace {

namespace fs = std::filesystem;

std::vector<float> axis(std::size_t i, float scale = 1.0f) {
  std::vector<float> v(384, 0.0f);
  v[i] = scale;
  return v;
}

// Embeds by table; texts it does not know, or every text after fail(),
// give an ML error.
class TableEmbedder final : public ml::Embedder {
 public:
  std::map<std::string, std::vector<float>> table;
  bool failing = false;
  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token = {}) override {
    std::vector<ml::Embedding> out;
    for (const auto& t : texts) {
      auto it = table.find(t);
      if (failing || it == table.end()) return std::unexpected(ml::MlError::remote("no vector for " + t));
      out.push_back(it->second);
    }
    return out;
  }
  std::size_t dim() const override { return 384; }
  std::string model_id() const override { return "table"; }
};

class RetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    embedder_->table["alpha"] = axis(0);
    embedder_->table["nothing"] = axis(5);
  }

  void exec_fts(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "ws.fts5").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  void lexical(const std::vector<std::array<std::string, 3>>& docs) {
    exec_fts(
        "CREATE VIRTUAL TABLE docs USING fts5(node_id UNINDEXED, kind UNINDEXED, text, "
        "tokenize='unicode61 remove_diacritics 0')");
    for (const auto& d : docs) exec_fts("INSERT INTO docs VALUES ('" + d[0] + "','" + d[1] + "','" + d[2] + "')");
  }
  void substrate() { std::ofstream(dir_ / "ws.sqlite") << ""; }
  void dense(const std::vector<std::pair<std::string, std::vector<float>>>& vectors) {
    auto index = retrieval::open_dense_index(dir_ / "ws.sqlite");
    ASSERT_TRUE(index);
    for (const auto& [id, v] : vectors) ASSERT_TRUE(retrieval::dense_insert(*index, id, v));
    ASSERT_TRUE(retrieval::save_dense_index(*index));
  }

  std::expected<std::shared_ptr<WorkspaceRetriever>, ComposeError> open() {
    return open_workspace_retriever(root_, "ws", embedder_);
  }

  test_support::TempDir tmp_{"retriever"};
  fs::path root_ = tmp_.path();
  fs::path dir_ = root_ / "workspaces";
  std::shared_ptr<TableEmbedder> embedder_ = std::make_shared<TableEmbedder>();
};

TEST_F(RetrieverTest, MissingPartsAndBadFilesAreReported) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    ComposeError error;
  };
  const std::string fts = (dir_ / "ws.fts5").string();
  const std::string sub = (dir_ / "ws.sqlite").string();
  const std::vector<Row> rows = {
      {"nothing", [] {},
       ComposeError::unavailable("no fts5 index at " + fts + " (workspace not indexed yet)")},
      {"no substrate", [&] { lexical({}); },
       ComposeError::unavailable("no workspace substrate at " + sub + " (workspace not indexed yet)")},
      {"other schema",
       [&] {
         fs::remove(dir_ / "ws.fts5");
         exec_fts("CREATE VIRTUAL TABLE docs USING fts5(id, body)");
         substrate();
       },
       ComposeError::query_failed("open retrieval index: fts5: An index exists but the schema does not match.")},
      {"not a database",
       [&] {
         fs::remove(dir_ / "ws.fts5");
         std::ofstream(dir_ / "ws.fts5") << std::string(4096, 'x');
       },
       ComposeError::query_failed("open retrieval index: fts5: file is not a database")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    auto r = open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
  // A malformed vector file fails the opening as well.
  fs::remove(dir_ / "ws.fts5");
  lexical({});
  std::ofstream(dir_ / "ws.tvim") << "not a vector file";
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ComposeError::Kind::QueryFailed);
  EXPECT_TRUE(r.error().text().starts_with("open retrieval index: invariant: ")) << r.error().text();
}

TEST_F(RetrieverTest, WorkspaceIdMustBeAPlainName) {
  for (const char* id : {"", ".", "..", "../ws", "a/b", "a\\b"}) {
    SCOPED_TRACE(id);
    auto r = open_workspace_retriever(root_, id, embedder_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ComposeError::Kind::Unavailable);
  }
  EXPECT_FALSE(open_workspace_retriever(root_, std::string("w\0s", 3), embedder_).has_value());
}

TEST_F(RetrieverTest, EmptyIndexWithoutDenseFilesAnswersNothing) {
  // An empty full-text file gets its table on opening.
  std::ofstream(dir_ / "ws.fts5") << "";
  substrate();
  auto r = open();
  ASSERT_TRUE(r) << r.error().message();
  auto hits = workspace_hybrid_search(**r, "alpha", 0.5f, 0.5f, 10);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_TRUE(hits->empty());
  // Texts without words, and full-text syntax, never fail to parse.
  for (const char* q : {"", "\"unbalanced", "text: NEAR(a b", "*"}) {
    SCOPED_TRACE(q);
    embedder_->table[q] = axis(1);
    EXPECT_TRUE(workspace_hybrid_search(**r, q, 0.5f, 0.5f, 10).has_value());
  }
}

TEST_F(RetrieverTest, LexicalAndDenseCandidatesAreFused) {
  lexical({{"N1", "velmora.claim.assertion", "alpha beta"}, {"N4", "velmora.evidence.pdf_span", "alpha alpha gamma"},
           {"N5", "k", "delta"}, {"N6", "k", "epsilon"}});
  substrate();
  std::vector<float> mostly_alpha = axis(0, 0.8f);
  mostly_alpha[1] = 0.6f;
  dense({{"N1", axis(0)}, {"N2", mostly_alpha}, {"N3", axis(0, -1.0f)}});
  auto r = open();
  ASSERT_TRUE(r) << r.error().message();
  auto hits = workspace_hybrid_search(**r, "alpha", 0.5f, 0.5f, 10);
  ASSERT_TRUE(hits) << hits.error().message();
  std::map<std::string, HybridHit> by_id;
  for (const auto& h : *hits) by_id[h.node_id] = h;
  ASSERT_EQ(by_id.size(), 4u);  // N1 N4 lexical, N1 N2 N3 dense
  for (std::size_t i = 1; i < hits->size(); ++i) EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);
  const HybridHit& n1 = by_id["N1"];
  EXPECT_EQ(n1.kind, "velmora.claim.assertion");
  EXPECT_GE(n1.dense_score, 0.9f);
  EXPECT_LE(n1.dense_score, 1.0f);
  EXPECT_EQ(n1.score, std::fma(0.5f, n1.dense_score, 0.5f * n1.lex_score));
  const HybridHit& n2 = by_id["N2"];
  EXPECT_EQ(n2.kind, std::nullopt);
  EXPECT_EQ(n2.lex_score, 0.0f);
  EXPECT_NEAR(n2.dense_score, 0.8f, 0.1f);
  EXPECT_EQ(n2.score, n2.dense_score * 0.5f);
  // A negative similarity counts as 0.
  EXPECT_EQ(by_id["N3"].dense_score, 0.0f);
  EXPECT_EQ(by_id["N3"].score, 0.0f);
  // The best lexical hit is 1 after normalising, the other below.
  EXPECT_EQ(std::max(n1.lex_score, by_id["N4"].lex_score), 1.0f);
  EXPECT_EQ(by_id["N4"].dense_score, 0.0f);

  auto two = workspace_hybrid_search(**r, "alpha", 0.5f, 0.5f, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], (*hits)[0]);
  EXPECT_EQ((*two)[1], (*hits)[1]);

  // Through the semantic layer: the dense-only node's kind is "unknown".
  SemanticLayer layer{*r};
  auto op = layer.query("alpha", 10);
  op.start(system_steady_now());
  auto got = op.await(system_steady_now());
  ASSERT_TRUE(got && got->first);
  std::map<std::string, SemanticHit> sem;
  for (const auto& h : *got->first) sem[h.node_id] = h;
  EXPECT_EQ(sem["N2"], (SemanticHit{"N2", "unknown", "", n2.score, std::nullopt}));
  auto zero = layer.query("alpha", 0);
  zero.start(system_steady_now());
  EXPECT_TRUE(zero.await(system_steady_now())->first->empty());
}

TEST_F(RetrieverTest, SearchFailures) {
  lexical({{"N1", "k", "alpha"}});
  substrate();
  auto r = open();
  ASSERT_TRUE(r) << r.error().message();
  auto bad = workspace_hybrid_search(**r, "alpha", 0.3f, 0.3f, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invariant: weights must sum to 1.0; got 0.3 + 0.3 = 0.6");

  embedder_->failing = true;
  SemanticLayer layer{*r};
  auto op = layer.query("alpha", 5);
  op.start(system_steady_now());
  auto got = op.await(system_steady_now());
  ASSERT_TRUE(got && !got->first);
  EXPECT_EQ(got->first.error(), ComposeError::query_failed("ml: worker returned an error: no vector for alpha"));
}

TEST_F(RetrieverTest, SecondRetrieverOnTheSameWorkspaceOpens) {
  lexical({{"N1", "k", "alpha"}});
  substrate();
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  auto hits = workspace_hybrid_search(**second, "alpha", 0.5f, 0.5f, 5);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

}  // namespace
}  // namespace velmora::compose
