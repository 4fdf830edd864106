/*
 * Tests the hybrid search over one workspace's full-text and dense files, from opening them
 * through the fusion of scores to the semantic layer. The fixture writes the files under a
 * temporary root, and a table embedder maps known query texts to unit vectors, so the similarity
 * to each stored vector is known beforehand. Files have to be in place before a retriever is
 * opened on them. The earlier tests search through a retriever they hold; the later ones open and
 * drop one for each search, so that only process-wide kept state can link two calls, and compare
 * the answers with those given after that state is dropped.
 */
#include "velmora_compose/workspace_retriever.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

#include "support/file_changes.hpp"
#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/kept_state.hpp"
#include "velmora_compose/semantic_layer.hpp"
#include "velmora_retrieval/dense_index.hpp"

namespace velmora::compose {
namespace {

namespace fs = std::filesystem;

// A vector as long as the embedder's dim(), zero except at i, which must be below 384. With scale
// 1, two of them have cosine 1 for the same i and 0 for different ones.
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
      // The flag is tested beside the lookup, so a known text fails too. One failing text fails
      // the whole batch, and the vectors gathered so far are dropped.
      if (failing || it == table.end()) return std::unexpected(ml::MlError::remote("no vector for " + t));
      out.push_back(it->second);
    }
    return out;
  }
  std::size_t dim() const override { return 384; }
  std::string model_id() const override { return "table"; }
};

// Only the directory and the embedder's table are set up, so a test begins with no index files and
// adds just those it needs.
class RetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    // The query "alpha" points along axis 0: a stored axis(0) has cosine 1 with it, axis(1) has 0.
    embedder_->table["alpha"] = axis(0);
    embedder_->table["nothing"] = axis(5);
  }

  // Each call opens and closes its own connection, so the fixture has no handle left on the file
  // when a retriever opens it. A missing file is created.
  void exec_fts(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "ws.fts5").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // Rows are {node_id, kind, text}. They are pasted into the SQL unescaped, so no value may hold a
  // single quote. The CREATE fails when docs is already there, so a test must remove the file
  // before a second call.
  void lexical(const std::vector<std::array<std::string, 3>>& docs) {
    exec_fts(
        "CREATE VIRTUAL TABLE docs USING fts5(node_id UNINDEXED, kind UNINDEXED, text, "
        "tokenize='unicode61 remove_diacritics 0')");
    for (const auto& d : docs) exec_fts("INSERT INTO docs VALUES ('" + d[0] + "','" + d[1] + "','" + d[2] + "')");
  }
  // The opening asks for this file to exist; an empty one is enough for the searches here.
  void substrate() { std::ofstream(dir_ / "ws.sqlite") << ""; }
  // The index is named by the substrate's path, but saving writes ws.tvim and ws.idmap.json beside
  // it. A failed ASSERT returns from this helper only, and the calling test goes on.
  void dense(const std::vector<std::pair<std::string, std::vector<float>>>& vectors) {
    auto index = retrieval::open_dense_index(dir_ / "ws.sqlite");
    ASSERT_TRUE(index);
    for (const auto& [id, v] : vectors) ASSERT_TRUE(retrieval::dense_insert(*index, id, v));
    ASSERT_TRUE(retrieval::save_dense_index(*index));
  }

  std::expected<std::shared_ptr<WorkspaceRetriever>, ComposeError> open() {
    return open_workspace_retriever(root_, "ws", embedder_);
  }

  // The order of these members matters: root_ is built from tmp_, and dir_ from root_.
  test_support::TempDir tmp_{"retriever"};
  fs::path root_ = tmp_.path();
  fs::path dir_ = root_ / "workspaces";
  std::shared_ptr<TableEmbedder> embedder_ = std::make_shared<TableEmbedder>();
};

// The rows share one directory and run in order, each on the files the earlier ones left. With
// both parts absent the full-text file is the one reported, so the second row has to add it before
// the absent substrate can show.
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
         // The row before left a docs table in this file; without the removal the CREATE would
         // fail and the old, matching schema would stay.
         fs::remove(dir_ / "ws.fts5");
         exec_fts("CREATE VIRTUAL TABLE docs USING fts5(id, body)");
         substrate();
       },
       ComposeError::query_failed("open retrieval index: fts5: An index exists but the schema does not match.")},
      {"not a database",
       [&] {
         fs::remove(dir_ / "ws.fts5");
         // 4096 bytes without SQLite's header, so SQLite refuses the file as soon as it reads it.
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
  // The full-text file is valid again and the substrate is still there from the third row, which
  // leaves the vector file as the only part that can fail.
  lexical({});
  std::ofstream(dir_ / "ws.tvim") << "not a vector file";
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ComposeError::Kind::QueryFailed);
  EXPECT_TRUE(r.error().text().starts_with("open retrieval index: invariant: ")) << r.error().text();
}

// The id becomes part of file names such as ws.fts5, so separators and dot names, which could lead
// out of the workspaces directory, have to be refused.
TEST_F(RetrieverTest, WorkspaceIdMustBeAPlainName) {
  for (const char* id : {"", ".", "..", "../ws", "a/b", "a\\b"}) {
    SCOPED_TRACE(id);
    auto r = open_workspace_retriever(root_, id, embedder_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ComposeError::Kind::Unavailable);
  }
  // The length is given because a plain C string would end at the NUL and test only "w".
  EXPECT_FALSE(open_workspace_retriever(root_, std::string("w\0s", 3), embedder_).has_value());
}

TEST_F(RetrieverTest, EmptyIndexWithoutDenseFilesAnswersNothing) {
  // An empty full-text file gets its table on opening.
  std::ofstream(dir_ / "ws.fts5") << "";
  substrate();
  auto r = open();
  ASSERT_TRUE(r) << r.error().message();
  // No matches and no dense files make a successful search with an empty list, not an error.
  auto hits = workspace_hybrid_search(**r, "alpha", 0.5f, 0.5f, 10);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_TRUE(hits->empty());
  // Texts without words, and full-text syntax, never fail to parse.
  for (const char* q : {"", "\"unbalanced", "text: NEAR(a b", "*"}) {
    SCOPED_TRACE(q);
    // Without a vector for q the embedder would fail the search, and the row would say nothing
    // about how the text is parsed.
    embedder_->table[q] = axis(1);
    EXPECT_TRUE(workspace_hybrid_search(**r, q, 0.5f, 0.5f, 10).has_value());
  }
}

// N1 is found by both sides, N4 only by its text, N2 and N3 only by their vectors. N5 and N6 have
// neither the word nor a vector, so they must stay out of the result.
TEST_F(RetrieverTest, LexicalAndDenseCandidatesAreFused) {
  lexical({{"N1", "velmora.claim.assertion", "alpha beta"}, {"N4", "velmora.evidence.pdf_span", "alpha alpha gamma"},
           {"N5", "k", "delta"}, {"N6", "k", "epsilon"}});
  substrate();
  // The components 0.8 and 0.6 give length 1 (0.64 + 0.36), so the cosine with "alpha" is 0.8.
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
  // The true cosine is 1. The bounds accept an approximate similarity but nothing above 1.
  EXPECT_GE(n1.dense_score, 0.9f);
  EXPECT_LE(n1.dense_score, 1.0f);
  // Compared exactly, so the test must round as the search does: std::fma rounds product and sum
  // in one step. A dense score of 1.0 and a lexical one of 0.8 would give 0.9.
  EXPECT_EQ(n1.score, std::fma(0.5f, n1.dense_score, 0.5f * n1.lex_score));
  const HybridHit& n2 = by_id["N2"];
  // Kinds are stored in the full-text table, so a node known only by its vector has none.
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

  // A smaller limit must give the head of the same ranking, not a ranking of its own.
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
  // There are two levels: got tells whether await gave a result at all, got->first holds either
  // the hits or the ComposeError. A failed search still makes got true, as SearchFailures shows.
  ASSERT_TRUE(got && got->first);
  std::map<std::string, SemanticHit> sem;
  for (const auto& h : *got->first) sem[h.node_id] = h;
  EXPECT_EQ(sem["N2"], (SemanticHit{"N2", "unknown", "", n2.score, std::nullopt}));
  // A limit of 0 succeeds with an empty list.
  auto zero = layer.query("alpha", 0);
  zero.start(system_steady_now());
  EXPECT_TRUE(zero.await(system_steady_now())->first->empty());
}

TEST_F(RetrieverTest, SearchFailures) {
  lexical({{"N1", "k", "alpha"}});
  substrate();
  auto r = open();
  ASSERT_TRUE(r) << r.error().message();
  // The weights 0.5 and 0.5 used elsewhere pass; 0.3 and 0.3 add up to 0.6 and are refused,
  // although the index and the embedder are in order.
  auto bad = workspace_hybrid_search(**r, "alpha", 0.3f, 0.3f, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invariant: weights must sum to 1.0; got 0.3 + 0.3 = 0.6");

  // This reaches the retriever already open, since it shares this embedder object through the
  // pointer.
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
  // The first retriever is still alive while the second opens and searches, so neither may lock
  // the other out of the files.
  ASSERT_TRUE(first && second);
  auto hits = workspace_hybrid_search(**second, "alpha", 0.5f, 0.5f, 5);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

// What the dense store keeps now: its entries.
std::size_t kept_dense_entries() {
  for (const auto& info : common::kept_state_list())
    if (info.name == "workspace retriever dense indexes") return info.entries;
  // The store is looked up by its listed name. If that name changes, the test must fail here,
  // because a bare 0 would pass as correct in the same-tick rows.
  ADD_FAILURE() << "the workspace retrievers' store is not listed";
  return 0;
}

// A search by a retriever opened for it and dropped after it, as one
// compose call does.
std::vector<HybridHit> one_call(const fs::path& root, const std::shared_ptr<ml::Embedder>& embedder,
                                const std::string& query) {
  auto r = open_workspace_retriever(root, "ws", embedder);
  // EXPECT with an early return stands in for ASSERT, which cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  auto hits = workspace_hybrid_search(**r, query, 0.5f, 0.5f, 10);
  EXPECT_TRUE(hits) << hits.error().message();
  return hits.value_or(std::vector<HybridHit>{});
}

// Each change a writer or a user makes to the dense index's files between
// two calls: the next call answers as a new daemon does, whether the first
// call's index was kept (files settled) or not (the same tick).
TEST_F(RetrieverTest, KeptDenseIndexAnswersAsANewDaemonAfterEveryChange) {
  // Two versions of the dense files of the same size: N1 and N2 trade
  // places by their vectors (vector file) or by their ids (id map).
  const fs::path scratch = root_ / "scratch";
  // Gives the bytes of the vector file and of the id map, in that order. The scratch directory is
  // emptied first so that the index of the previous call is not there when the next one is opened.
  auto files_of = [&](const std::vector<std::pair<std::string, std::vector<float>>>& vectors) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    auto index = retrieval::open_dense_index(scratch / "ws.sqlite");
    EXPECT_TRUE(index);
    for (const auto& [id, v] : vectors) EXPECT_TRUE(retrieval::dense_insert(*index, id, v));
    EXPECT_TRUE(retrieval::save_dense_index(*index));
    return std::pair{common::read_file(scratch / "ws.tvim").value(), common::read_file(scratch / "ws.idmap.json").value()};
  };
  const auto [tvim_old, idmap_old] = files_of({{"N1", axis(0)}, {"N2", axis(1)}, {"N3", axis(2)}});
  // The ids and their order are as before; only the vectors of N1 and N2 are exchanged, so "alpha"
  // now lies nearest to N2.
  const auto [tvim_new, unused] = files_of({{"N1", axis(1)}, {"N2", axis(0)}, {"N3", axis(2)}});
  std::string idmap_new = idmap_old;
  // Exchanges the digits in place: "N1" becomes "N2", "N2" becomes "N1", and "N3" stays. Beside
  // the old vector file this gives axis 0 to N2.
  for (std::size_t at = 0; (at = idmap_new.find("\"N", at)) != std::string::npos; at += 2)
    if (char& digit = idmap_new[at + 2]; digit == '1' || digit == '2') digit = digit == '1' ? '2' : '1';
  // Equal sizes matter: a check that compared only file sizes would miss the change.
  ASSERT_EQ(idmap_new.size(), idmap_old.size());
  ASSERT_EQ(tvim_new.size(), tvim_old.size());

  struct Target {
    const char* name;
    const char* file;
    const std::string& changed;
  };
  const Target targets[] = {{"vector file", "ws.tvim", tvim_new}, {"id map", "ws.idmap.json", idmap_new}};
  int n = 0;
  for (const auto& target : targets) {
    for (const auto& change : test_support::file_changes()) {
      SCOPED_TRACE(std::string(target.name) + ": " + std::string(change.name));
      // Each row starts with no kept entries and a root of its own, so the entry count below
      // belongs to this row alone.
      common::drop_all_kept_state();
      const fs::path root = root_ / ("row" + std::to_string(n++));
      const fs::path dir = root / "workspaces";
      fs::create_directories(dir);
      {
        sqlite3* db = nullptr;
        // Leaves a database file without rows, so each hit in this test comes from the dense
        // index.
        ASSERT_EQ(sqlite3_open((dir / "ws.fts5").c_str(), &db), SQLITE_OK);
        sqlite3_close(db);
      }
      std::ofstream(dir / "ws.sqlite") << "";
      std::ofstream(dir / "ws.tvim", std::ios::binary) << tvim_old;
      std::ofstream(dir / "ws.idmap.json", std::ios::binary) << idmap_old;
      // Shifting the file clock by two seconds makes files written a moment ago count as settled.
      // The shift lasts until the row ends; same-tick rows go without it.
      std::optional<common::ScopedFileClockShift> settled;
      if (!change.same_tick) settled.emplace(std::chrono::seconds(2));

      const auto before = one_call(root, embedder_, "alpha");
      ASSERT_FALSE(before.empty());
      EXPECT_EQ(before.front().node_id, "N1");
      // Confirms that the row takes the path it is meant for: one index kept over settled files,
      // none when they were written in the current tick.
      EXPECT_EQ(kept_dense_entries(), change.same_tick ? 0u : 1u);
      // A second call over unchanged files answers the same.
      EXPECT_EQ(one_call(root, embedder_, "alpha"), before);

      change.apply(dir / target.file, target.changed);
      const auto after = one_call(root, embedder_, "alpha");
      // With the kept state gone, the next call has to read the files again, as a newly started
      // daemon would.
      common::drop_all_kept_state();
      const auto fresh = one_call(root, embedder_, "alpha");
      EXPECT_EQ(after, fresh);
      ASSERT_FALSE(fresh.empty());
      // Equality alone would also hold if neither call saw the change. N2 in front shows that the
      // new bytes were read.
      EXPECT_EQ(fresh.front().node_id, "N2");
    }
  }
}

// A writer of the full-text file in a process of its own, its connection
// open until close(): each statement runs there, and run() gives the first
// value of its last row, "" for none, or "error: " and SQLite's message.
class OtherProcessWriter {
 public:
  // One pipe carries statements to the child, the other its replies. The child opens the database
  // itself, after the fork, since a SQLite connection must not be carried across one. Each side
  // closes the ends it does not use, or end of file would not be seen.
  explicit OtherProcessWriter(const fs::path& db) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child never leaves this branch: _exit ends it without running the test program's exit
    // handlers or the fixture's destructors.
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      ::_exit(serve(db, to[0], from[1]));
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = ::fdopen(to[1], "w");
    from_ = ::fdopen(from[0], "r");
  }
  ~OtherProcessWriter() { close(); }

  // One line goes out and one comes back, so the SQL must hold no newline and fit the child's
  // 4096-byte buffer; otherwise it would be read as several statements and later replies would be
  // out of step. Several statements joined by semicolons are fine.
  std::string run(const std::string& sql) {
    std::fprintf(to_, "%s\n", sql.c_str());
    // Without the flush the statement could stay in the buffer while both processes wait for each
    // other.
    std::fflush(to_);
    char line[4096] = "";
    if (!std::fgets(line, sizeof line, from_)) return "error: the writer ended";
    std::string out(line);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Closes its connection, ends the process; true when it exited 0.
  bool close() {
    // Makes a second call harmless, so the destructor can follow an explicit close().
    if (pid_ <= 0) return true;
    // Closing the child's input ends its read loop. This has to come before waitpid, which would
    // otherwise wait for a child that is itself waiting.
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // The child's loop, until its input ends. The result is the exit status: 1 when the database
  // cannot be opened or its connection does not close cleanly, otherwise 0.
  static int serve(const fs::path& path, int in, int out) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
    // A lock held by the test process is waited for up to five seconds before a statement fails as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    FILE* from = ::fdopen(in, "r");
    FILE* to = ::fdopen(out, "w");
    char line[4096];
    while (std::fgets(line, sizeof line, from)) {
      std::string first;
      char* err = nullptr;
      // SQLite calls this for each row and each call overwrites the last, so the first column of
      // the final row remains, with NULL as "". Returning 0 lets the query go on.
      auto keep = [](void* dst, int cols, char** values, char**) {
        *static_cast<std::string*>(dst) = cols > 0 && values[0] ? values[0] : "";
        return 0;
      };
      if (sqlite3_exec(db, line, keep, &first, &err) != SQLITE_OK) {
        first = std::string("error: ") + (err ? err : "?");
        // The message is SQLite's own allocation; it is released once its text has been copied.
        sqlite3_free(err);
      }
      std::fprintf(to, "%s\n", first.c_str());
      std::fflush(to);
    }
    return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The full-text file is never kept: each call opens it and closes it, so
// another process's commits, in either journal mode and whether its
// connection stays open or not, are seen by the next call, and its journal
// mode switch, checkpoint and VACUUM succeed while the daemon runs.
TEST_F(RetrieverTest, FullTextWritesByAnotherProcessAreSeenByTheNextCall) {
  // With the files settled, a full-text view that was wrongly kept would show up as a stale
  // answer.
  common::ScopedFileClockShift settled(std::chrono::seconds(2));
  struct Row {
    const char* name;
    bool wal;
    bool keep_open;
    const char* after;  // run by the writer once it has added its text; "" for none
    const char* after_gives;
  };
  const Row rows[] = {
      {"rollback journal, writer closed", false, false, "", ""},
      {"rollback journal, writer open", false, true, "", ""},
      {"WAL, writer closed", true, false, "", ""},
      {"WAL, writer open", true, true, "", ""},
      {"WAL, checkpointed by the writer", true, true, "PRAGMA wal_checkpoint(TRUNCATE)", "0"},
      {"WAL switched to a rollback journal", true, false, "PRAGMA journal_mode=DELETE", "delete"},
      {"rollback journal switched to WAL", false, true, "PRAGMA journal_mode=WAL", "wal"},
      {"VACUUM", false, false, "VACUUM", ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = root_ / ("fts" + std::to_string(n++));
    const fs::path dir = root / "workspaces";
    fs::create_directories(dir);
    std::ofstream(dir / "ws.sqlite") << "";
    {
      // Closed before the first call, so that call meets a file no other process has open.
      OtherProcessWriter setup(dir / "ws.fts5");
      EXPECT_EQ(setup.run(std::string("PRAGMA journal_mode=") + (row.wal ? "WAL" : "DELETE")),
                row.wal ? "wal" : "delete");
      EXPECT_EQ(setup.run("CREATE VIRTUAL TABLE docs USING fts5(node_id UNINDEXED, kind UNINDEXED, text, "
                          "tokenize='unicode61 remove_diacritics 0'); INSERT INTO docs VALUES ('N1','k','alpha')"),
                "");
      EXPECT_TRUE(setup.close());
    }
    embedder_->table["alpha"] = axis(0);
    ASSERT_EQ(one_call(root, embedder_, "alpha").size(), 1u);

    OtherProcessWriter writer(dir / "ws.fts5");
    EXPECT_EQ(writer.run("INSERT INTO docs VALUES ('N2','k','alpha alpha')"), "");
    // Between the calls nothing of ours holds the file.
    if (*row.after) {
      EXPECT_EQ(writer.run(row.after), row.after_gives);
    }
    if (!row.keep_open) {
      EXPECT_TRUE(writer.close());
    }
    const auto after = one_call(root, embedder_, "alpha");
    common::drop_all_kept_state();
    EXPECT_EQ(after, one_call(root, embedder_, "alpha"));
    ASSERT_EQ(after.size(), 2u);
    // N2 holds the word twice and N1 once, and there are no dense files, so the order comes from
    // the text alone.
    EXPECT_EQ(after.front().node_id, "N2");
    if (row.keep_open) {
      // Once our call is over, the writer's switch back succeeds too.
      EXPECT_EQ(writer.run("PRAGMA journal_mode=DELETE"), "delete");
      EXPECT_TRUE(writer.close());
    }
  }
}

}  // namespace
}  // namespace velmora::compose
