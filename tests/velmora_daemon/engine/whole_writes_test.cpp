// A write stores all of its records or none. A cancel that comes before its
// first append stops it, one that comes later changes nothing; a store
// failure at any of its rows leaves none of them; an index sync that fails
// after them leaves them all. Every operation that appends, on the real
// engine, with the cancel or the failure at each of its rows (taken from the
// store's own connection as each row goes in) and, for authoring, while its
// index sync embeds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "gated_embedder.hpp"
#include "hypergraph_core/internal/store_impl.hpp"
#include "test_nodes.hpp"
#include "velmora_daemon/engine/claims_author.hpp"
#include "velmora_daemon/engine/claims_commit.hpp"
#include "velmora_daemon/engine/engine_host.hpp"
#include "velmora_daemon/engine/evidence_retrieval.hpp"
#include "velmora_daemon/engine/faithfulness.hpp"
#include "velmora_daemon/engine/findings_attest.hpp"
#include "velmora_daemon/engine/findings_register.hpp"
#include "velmora_daemon/engine/rehydrate.hpp"
#include "velmora_daemon/engine/workspace.hpp"
#include "velmora_ontology/lean_store_fixture.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = velmora::hypergraph_core;
using testing::GatedEmbedder;

// Gives each pair the same score without a model, so the faithfulness operation runs at once and
// gives the same answer in every row.
class FixedScorer final : public ml::NliScorer {
 public:
  // Returns one score for each pair, in step with the input, and an empty vector for no pairs. The
  // stop token is ignored, so a cancel can take effect only in the operation under test and not in
  // the scorer.
  ml::NliResult score(const std::vector<ml::NliPair>& pairs, std::stop_token = {}) override {
    return std::vector<ml::NliScore>(pairs.size(), ml::NliScore{0.5F, 0.25F, 0.25F, "entailment"});
  }
  std::string model_id() const override { return "fixed-nli"; }
};

// The engine's own host with the unified index's answer scripted: the
// locks, the store and the index sync a write goes through stay the
// engine's.
class ScriptedIndexHost final : public OperationHost {
 public:
  using Query = std::function<std::expected<std::vector<rag::RagHit>, rag::RagError>(const rag::RagQuery&)>;
  // Keeps a reference to the engine's host, which must outlive this object; the query is moved in
  // and owned here.
  ScriptedIndexHost(EngineHost& engine, Query query) : engine_(engine), query_(std::move(query)) {}

  bool has_workspace(hg::WorkspaceId id) const override { return engine_.has_workspace(id); }
  std::expected<std::shared_ptr<hg::KindRegistry>, EngineError> ensure_workspace(hg::WorkspaceId id) const override {
    return engine_.ensure_workspace(id);
  }
  StoreSection read_stores() const override { return engine_.read_stores(); }
  StoreSection write_stores() override { return engine_.write_stores(); }
  std::expected<void, EngineError> sync_node(hg::WorkspaceId id, const hg::Node& node) override {
    return engine_.sync_node(id, node);
  }
  // Drops the stop token, so a cancel during a retrieval is seen by the operation and not by the
  // index. The query must be set: calling an empty std::function throws.
  std::expected<std::vector<rag::RagHit>, rag::RagError> query_index(const rag::RagQuery& q,
                                                                     std::stop_token) override {
    return query_(q);
  }
  std::shared_ptr<ml::NliScorer> nli_scorer() const override { return engine_.nli_scorer(); }

 private:
  EngineHost& engine_;
  Query query_;
};

// Used both for totals and for the difference of two totals. The fields are unsigned, so a count
// that shrank would wrap to a huge number and fail the comparison rather than look like zero.
struct Records {
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  friend bool operator==(const Records&, const Records&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Records. Without it a failed comparison would print raw bytes.
void PrintTo(const Records& r, std::ostream* os) { *os << r.nodes << " nodes, " << r.edges << " edges"; }

// Requests `stop` as the store takes its n-th node or edge row, which is
// where a cancel between two appends lands.
class AppendTap {
 public:
  // The hook is set on the connection the store itself writes with, since SQLite reports to it
  // only the changes made through that connection. A connection has one update hook, so a second
  // tap on the same store would replace this one.
  AppendTap(const hg::HypergraphStore& store, int n, std::stop_source& stop) : store_(store), n_(n), stop_(stop) {
    sqlite3_update_hook(hg::internal::hold_connection(store_).get().raw(), &AppendTap::on_row, this);
  }
  // The hook holds the address of this object, so it must be cleared before the object goes; a
  // later insert would otherwise call into dead memory. The store must still be alive here.
  ~AppendTap() { sqlite3_update_hook(hg::internal::hold_connection(store_).get().raw(), nullptr, nullptr); }
  AppendTap(const AppendTap&) = delete;
  AppendTap& operator=(const AppendTap&) = delete;

 private:
  // SQLite calls this while the inserting statement is still running, before the write commits, so
  // it must not use the connection; it only counts and requests the stop. Update hooks do not fire
  // for tables made WITHOUT ROWID.
  static void on_row(void* self, int op, const char*, const char* table, sqlite3_int64) {
    auto* tap = static_cast<AppendTap*>(self);
    const std::string_view t(table);
    // The counter moves only when the first two conditions hold, so rows of other tables are not
    // counted. With n = 2, a node, a row of another table and an edge count as 1, 1 and 2, and the
    // edge requests the stop.
    if (op == SQLITE_INSERT && (t == "nodes" || t == "edges") && ++tap->seen_ == tap->n_) tap->stop_.request_stop();
  }

  const hg::HypergraphStore& store_;
  const int n_;
  std::stop_source& stop_;
  int seen_ = 0;
};

// One engine with one workspace, as a row needs it.
struct Bench {
  Engine engine;
  hg::WorkspaceId ws;
  std::shared_ptr<GatedEmbedder> embedder;
  std::shared_ptr<hg::HypergraphStore> store;
  EngineHost host;

  // Totals of the workspace, including what prepare stored, so a test takes them once before the
  // call and compares the difference.
  [[nodiscard]] Records records() const { return {*store->count_nodes(ws), *store->count_edges(ws)}; }

  // Appends straight to the store, past the host and its index sync. That keeps preparation from
  // calling the embedder, which may be held, and keeps prepared nodes out of its call count.
  hg::Node add(const char* kind, nlohmann::json attrs) {
    return testing::append_test_node(*store, ws, kind, std::move(attrs));
  }
  hg::Node claim() { return add("velmora.claim.assertion", {{"text", "the claim"}}); }
  // A declaration of the Lean store the fixture writes: binding it appends
  // its evidence node with the write's own records.
  static claims::EvidenceRef lean() { return {claims::EvidenceRef::LeanDecl{"proj", "Main.theorem"}}; }
  // Two evidence spans, as node-id texts.
  std::vector<std::string> spans() {
    // A braced list is evaluated from left to right, so the first span is also stored first.
    return {add("velmora.evidence.pdf_span", {{"text", "first span"}}).id.to_string(),
            add("velmora.evidence.pdf_span", {{"text", "second span"}}).id.to_string()};
  }
};

using Call = std::function<std::expected<void, EngineError>(std::stop_token)>;

// One row of the table the tests run through. The number of appends must equal the nodes plus the
// edges of the whole write, for example 5 for {2, 3}, because it bounds the row numbers at which a
// cancel or a refusal is tried.
struct Operation {
  const char* name;
  int appends;                          // nodes and edges it appends, in one run
  Records whole;                        // what those are
  bool embeds;                          // its index sync embeds between two appends
  std::function<Call(Bench&)> prepare;  // stores what it needs, gives the call
};

// Drops the value, so that operations with different results fit the one Call type. The error is
// passed on unchanged, which lets the tests compare its message.
template <class T>
std::expected<void, EngineError> done(std::expected<T, EngineError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The node ids as references, then the Lean declaration.
std::vector<claims::EvidenceRef> references(const std::vector<std::string>& ids) {
  // Two span ids give three references.
  std::vector<claims::EvidenceRef> refs;
  for (const auto& id : ids) refs.push_back({claims::EvidenceRef::NodeId{id}});
  refs.push_back(Bench::lean());
  return refs;
}

// The expected counts cover only what the call itself appends. Nodes that prepare stores are
// already in the snapshot taken before the call.
std::vector<Operation> appending_operations() {
  return {
      {"author a claim with two spans and a Lean declaration",
       5,
       {2, 3},
       true,
       [](Bench& b) -> Call {
         // The two nodes are the claim and the evidence node of the Lean declaration, and the
         // three edges join the claim to its three references. The spans are stored by prepare and
         // do not count.
         claims::ClaimCreateRequest req;
         req.text = "water boils at 100 C";
         req.evidence = references(b.spans());
         // The bench is captured by reference and must outlive the call; the request is local to
         // prepare and is therefore copied.
         return [&b, req](std::stop_token stop) { return done(author_claim(b.host, b.ws, req, std::move(stop))); };
       }},
      {"commit a claim with two spans and a Lean declaration",
       6,
       {2, 4},
       false,
       [](Bench& b) -> Call {
         // The claim and both spans are stored before the call, so none of them is among the six
         // appends. One of the two new nodes is the evidence of the Lean declaration.
         const auto claim = b.claim();
         const auto refs = references(b.spans());
         return [&b, claim, refs](std::stop_token stop) {
           return done(commit_claim(b.host, b.ws, claim.id, refs, std::move(stop)));
         };
       }},
      {"attest no findings over two nodes",
       3,
       {1, 2},
       false,
       [](Bench& b) -> Call {
         claims::RegisterNoFindingsRequest req{.agent = "reviewer", .scope_summary = "both spans", .scope_node_ids = b.spans()};
         return
             [&b, req](std::stop_token stop) { return done(register_no_findings(b.host, b.ws, req, std::move(stop))); };
       }},
      {"register a finding with two spans, a claim and a rule",
       5,
       {1, 4},
       false,
       [](Bench& b) -> Call {
         claims::RegisterFindingRequest req{.agent = "reviewer",
                                    .explanation = "the claim overstates the span",
                                    .severity = claims::FindingSeverity::Warning,
                                    .evidence_coords = {{claims::EvidenceCoordKind::Page, "3"}},
                                    .claim_id = b.claim().id.to_string(),
                                    .span_ids = b.spans(),
                                    .rule_id = "R1"};
         return [&b, req](std::stop_token stop) { return done(register_finding(b.host, b.ws, req, std::move(stop))); };
       }},
      {"score a claim against two spans",
       2,
       {0, 2},
       false,
       [](Bench& b) -> Call {
         // This write appends edges and no node, so its first append is an edge; counting only
         // node rows would never reach it.
         ScoreRequest req{.claim_id = b.claim().id.to_string(), .span_ids = b.spans()};
         return [&b, req](std::stop_token stop) {
           return done(score_faithfulness(b.host, b.ws, req, std::move(stop)));
         };
       }},
      {"retrieve two library hits",
       2,
       {2, 0},
       false,
       [](Bench& b) -> Call {
         // Nothing is stored beforehand. The scripted host is built inside the call and lives on
         // its stack, over the bench's host.
         return [&b](std::stop_token stop) {
           ScriptedIndexHost::Query query = [](const rag::RagQuery& q) -> std::expected<std::vector<rag::RagHit>, rag::RagError> {
             // Another corpus gets an empty answer and not an error, so the two hits come back for
             // the library alone.
             if (q.corpus != rag::Corpus::Library) return std::vector<rag::RagHit>{};
             std::vector<rag::RagHit> hits;
             // Both hits share one native id and differ in ord, and each is expected to become a
             // node of its own. Their scores are 1 / (0 + 1) = 1.0 and 1 / (1 + 1) = 0.5.
             for (std::uint32_t ord : {0U, 1U})
               hits.push_back(rag::RagHit{.corpus = rag::Corpus::Library,
                                          .project = std::nullopt,
                                          .kind = "entry",
                                          .native_id = "knuth1984",
                                          .ord = ord,
                                          .excerpt = "chunk " + std::to_string(ord),
                                          .score = 1.0F / static_cast<float>(ord + 1)});
             return hits;
           };
           ScriptedIndexHost host(b.host, std::move(query));
           RetrieveRequest req;
           req.query = "literate programming";
           return done(retrieve(host, b.ws, req, std::move(stop)));
         };
       }},
  };
}

// Sets up the Lean store and a changed environment for each test and builds its benches. The
// environment belongs to the whole process, so it is changed before any engine opens and put back
// afterwards.
class WholeWrites : public testing::EngineTest {
 protected:
  void SetUp() override {
    testing::EngineTest::SetUp();
    // Copied into a string before setenv runs, because that call may invalidate the pointer getenv
    // returned. An empty optional means the variable was not set, which is different from set to
    // an empty text.
    if (const char* old = std::getenv("USERPROFILE")) saved_profile_ = old;
    const auto home = dir_ / "home";
    ::setenv("USERPROFILE", home.c_str(), 1);
    const std::string ns(ontology::kTessaranNamespaceIri);
    // The folder name and the declaration name must match those in Bench::lean(). A fatal failure
    // here skips the test body, but TearDown still runs and restores the variable.
    ASSERT_TRUE(ontology::testing::write_lean_store(home / ".velmora/lean/proj/store.oxi",
                                                    {{.subject = ns + "theorem", .name = "Main.theorem"}}));
  }
  void TearDown() override {
    // A variable that was absent is removed again instead of being left behind as an empty one.
    if (saved_profile_)
      ::setenv("USERPROFILE", saved_profile_->c_str(), 1);
    else
      ::unsetenv("USERPROFILE");
    testing::EngineTest::TearDown();
  }

  // Opens an engine on a root of its own with one new workspace. Names must differ within a test,
  // since a repeated name opens the same root again. With a held embedder, a call that embeds
  // blocks until the embedder is released or the engine is closed for writes.
  Bench bench(const std::string& name, bool held_embedder) {
    auto embedder = std::make_shared<GatedEmbedder>(held_embedder);
    auto opened = open_engine_with(EngineOptions{.root = dir_ / name,
                                                 .pdf_worker_path = "velmora-pdf-worker",
                                                 .ml_worker_dir = worker_dir_,
                                                 .embedder_override = embedder,
                                                 .nli_override = std::make_shared<FixedScorer>()});
    EXPECT_TRUE(opened) << opened.error().flat();
    auto ws = create_workspace(*opened);
    EXPECT_TRUE(ws) << ws.error().message();
    auto store = opened->state->workspace_stores.read()->at(*ws);
    // The engine received its own copy of the embedder pointer and the store map keeps its own, so
    // moving the local ones leaves the engine intact. The test and the engine therefore share one
    // embedder and one store.
    return Bench{*opened, *ws, std::move(embedder), std::move(store), EngineHost(*opened)};
  }

  std::optional<std::string> saved_profile_;
};

// Makes the store's own connection refuse its n-th node or edge row, as a
// full disk or an I/O error would, for as long as it lives.
class RefuseRow {
 public:
  // Temporary triggers exist only on the connection that made them, so they are created on the
  // store's own. Both triggers share one counter, which numbers nodes and edges in a single
  // sequence, as AppendTap does.
  RefuseRow(const hg::HypergraphStore& store, int n) : store_(store) {
    // The counter goes up before the comparison, so n = 3 lets two rows in and refuses the third.
    // RAISE(ABORT) undoes only the failing statement, this update included: the counter falls back
    // to 2 and a repeated insert is refused too. The earlier rows stay in the open transaction,
    // and removing them is left to the write under test.
    const std::string count =
        "BEGIN UPDATE rows_seen SET n = n + 1; "
        "SELECT RAISE(ABORT, 'refused by the test') WHERE (SELECT n FROM rows_seen) = " +
        std::to_string(n) + "; END;";
    run("CREATE TEMP TABLE rows_seen(n INTEGER NOT NULL); INSERT INTO temp.rows_seen VALUES (0);"
        "CREATE TEMP TRIGGER refuse_node BEFORE INSERT ON main.nodes " +
        count + "CREATE TEMP TRIGGER refuse_edge BEFORE INSERT ON main.edges " + count);
  }
  // The triggers go before the table they use; if one remained, each later insert into its table
  // would fail on the missing counter.
  ~RefuseRow() { run("DROP TRIGGER temp.refuse_node; DROP TRIGGER temp.refuse_edge; DROP TABLE temp.rows_seen;"); }
  RefuseRow(const RefuseRow&) = delete;
  RefuseRow& operator=(const RefuseRow&) = delete;

 private:
  void run(const std::string& sql) {
    auto connection = hg::internal::hold_connection(store_);
    auto ran = connection.get().exec(sql);
    EXPECT_TRUE(ran) << ran.error().message();
  }
  const hg::HypergraphStore& store_;
};

// Reads through a read-only connection of its own and returns the first column of the first row.
// The result is -1 when the file cannot be opened or the query fails, so a failure is never
// mistaken for a count of zero.
long long count_rows(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  // Runs after a failed open as well, since SQLite usually hands out a handle even then; closing a
  // null handle does nothing.
  sqlite3_close(db);
  return n;
}

TEST_F(WholeWrites, ACancelStopsAWriteOnlyBeforeItsFirstAppend) {
  enum class When { BeforeTheCall, WritesClosed, AfterAppend, WhileEmbedding };
  // The append number has a meaning only for AfterAppend and stays 0 for the other points.
  struct Point {
    When when;
    int append = 0;
    std::string label() const {
      switch (when) {
        case When::BeforeTheCall:
          return "cancelled before the call";
        case When::WritesClosed:
          return "engine closed for writes before the call";
        case When::AfterAppend:
          return "cancelled after append " + std::to_string(append);
        case When::WhileEmbedding:
          return "cancelled while the index sync embeds";
      }
      return "";
    }
  };

  // Counts on across all operations, so that each bench gets a directory of its own.
  int row = 0;
  for (const auto& op : appending_operations()) {
    std::vector<Point> points = {{When::BeforeTheCall}, {When::WritesClosed}};
    // Stops short of the last append, because a cancel after it no longer falls between two.
    // Authoring with 5 appends gives four such points, which with the two before the call and the
    // one while embedding makes seven.
    for (int n = 1; n < op.appends; ++n) points.push_back({When::AfterAppend, n});
    if (op.embeds) points.push_back({When::WhileEmbedding});

    for (const auto& point : points) {
      SCOPED_TRACE(std::string(op.name) + ", " + point.label());
      // The embedder is held only for the point that releases it from another thread. In the other
      // cases the call runs on this thread, and a held embedding would block it for good.
      Bench b = bench("row-" + std::to_string(row++), point.when == When::WhileEmbedding);
      const Call run = op.prepare(b);
      // Taken after prepare, so that the nodes it stored are not counted as the write's.
      const Records before = b.records();
      std::stop_source stop;

      std::expected<void, EngineError> outcome;
      switch (point.when) {
        case When::BeforeTheCall:
          stop.request_stop();
          outcome = run(stop.get_token());
          break;
        case When::WritesClosed:
          // The stop token stays unrequested here: the closed engine alone must refuse the write,
          // with the same error as a cancel.
          close_writes(*b.engine.state);
          outcome = run(stop.get_token());
          break;
        case When::AfterAppend: {
          // Created after prepare, so the count starts at the write's own first row.
          AppendTap tap(*b.store, point.append, stop);
          outcome = run(stop.get_token());
          // Guards against an empty pass: if the row were never reached, no cancel would happen
          // and the write would succeed anyway.
          EXPECT_TRUE(stop.stop_requested()) << "the call made fewer appends";
          break;
        }
        case When::WhileEmbedding: {
          std::thread call([&] { outcome = run(stop.get_token()); });
          // Waits until the call is inside the embedder, so the cancel surely comes after the
          // records were appended. Without the wait it could arrive before the first append and
          // stop the write.
          b.embedder->wait_entered();
          stop.request_stop();
          b.embedder->release();
          call.join();
          // The caller's cancel must not reach the embedding. Closing the engine does reach it,
          // and the test of closing expects 1 here.
          EXPECT_EQ(b.embedder->stopped(), 0);
          break;
        }
      }

      const Records after = b.records();
      const Records added{after.nodes - before.nodes, after.edges - before.edges};
      if (point.when == When::BeforeTheCall || point.when == When::WritesClosed) {
        EXPECT_FALSE(outcome.has_value());
        // The expectation above does not end the test, and reading the error of a result that
        // holds a value is undefined.
        if (!outcome) {
          EXPECT_EQ(outcome.error().message(), write_cancelled().message());
        }
        EXPECT_EQ(added, Records{}) << "a write stopped before its first append stores nothing";
      } else {
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_EQ(added, op.whole) << "a write past its first append stores all its records";
      }
    }
  }
}

TEST_F(WholeWrites, AStoreFailureAtAnyRowStoresNothingOfTheWrite) {
  int row = 0;
  for (const auto& op : appending_operations()) {
    // Goes up to and including the last row, unlike the cancel points: a failure there must still
    // take back every row before it.
    for (int n = 1; n <= op.appends; ++n) {
      SCOPED_TRACE(std::string(op.name) + ", row " + std::to_string(n) + " refused");
      Bench b = bench("refused-" + std::to_string(row++), false);
      const Call run = op.prepare(b);
      const Records before = b.records();
      std::expected<void, EngineError> outcome;
      {
        // Lives only around the call, so neither the prepared nodes nor the later counts meet the
        // triggers.
        RefuseRow refuse(*b.store, n);
        outcome = run(std::stop_token{});
      }
      EXPECT_FALSE(outcome.has_value()) << "a refused row went unnoticed";
      if (!outcome) {
        // The text is the one the trigger raises, which shows that the write failed at the refused
        // row and not for some other cause.
        EXPECT_EQ(outcome.error().message(), "substrate error: storage error: refused by the test");
      }
      EXPECT_EQ(b.records(), before);
      // This matters for authoring, whose index sync embeds: the sync may not start for a claim
      // that was not stored.
      EXPECT_EQ(b.embedder->calls(), 0) << "nothing stored, nothing to index";
    }
  }
}

TEST_F(WholeWrites, AFailedIndexSyncLeavesTheClaimWholeForTheNextStart) {
  enum class Then { Answered, Cancelled, WritesClosed };
  const struct {
    Then then;
    const char* name;
  } rows[] = {
      {Then::Answered, "the call answers the failure"},
      {Then::Cancelled, "cancelled while the sync waits"},
      {Then::WritesClosed, "engine closed for writes while the sync waits"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "failed-sync-" + std::to_string(n++);
    // The embedder is held so that the cancel or the close of a row falls inside the sync; the
    // failure is arranged before the call starts.
    Bench b = bench(name, true);
    b.embedder->fail();
    claims::ClaimCreateRequest req;
    req.text = "held in an index sync that fails";
    req.evidence = references(b.spans());
    const Records before = b.records();

    std::stop_source stop;
    // Starts as an error of another kind, so a call that never ran can pass neither for a success
    // nor for the retrieval failure expected below.
    std::expected<hg::NodeId, EngineError> authored = std::unexpected(EngineError::bad_request("not run"));
    std::thread call([&] { authored = author_claim(b.host, b.ws, req, stop.get_token()); });
    b.embedder->wait_entered();
    if (row.then == Then::Cancelled) stop.request_stop();
    // Closing gives the sync up (the worker's request is dropped) and
    // returns once the write has ended.
    if (row.then == Then::WritesClosed) close_writes(*b.engine.state);
    // In the first two rows the call is still held in the embedder, and the join would never
    // return without this.
    b.embedder->release();
    call.join();

    // The failure is the call's answer, whoever is left to read it.
    ASSERT_FALSE(authored.has_value());
    EXPECT_EQ(authored.error().kind(), EngineError::Kind::Retrieval);
    // A close cuts the embedding off before its own failure can show, so the error is the
    // cancelled request. In the cancelled row it is still the embedder's failure, because the
    // caller's cancel does not end the sync.
    const std::string failure =
        row.then == Then::WritesClosed ? "io: Operation canceled" : GatedEmbedder::failure_message();
    EXPECT_NE(authored.error().message().find(failure), std::string::npos) << authored.error().message();
    const Records after = b.records();
    EXPECT_EQ((Records{after.nodes - before.nodes, after.edges - before.edges}), (Records{2, 3}));
    auto claims = b.store->nodes_by_kind(b.ws, claims::static_kind(claims::kKindClaimAssertion));
    ASSERT_TRUE(claims && claims->size() == 1);
    const hg::NodeId claim = claims->front().id;
    auto evidence = b.store->edges_from(claim);
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->size(), 3U);

    // The next start indexes it.
    auto restarted = open_engine_with(EngineOptions{.root = dir_ / name,
                                                    .pdf_worker_path = "velmora-pdf-worker",
                                                    .ml_worker_dir = worker_dir_,
                                                    .embedder_override = std::make_shared<GatedEmbedder>(false),
                                                    .nli_override = nullptr});
    ASSERT_TRUE(restarted) << restarted.error().flat();
    // The second engine opens the same root with a fresh embedder that neither holds nor fails, so
    // the start can embed the claim left without a unit.
    ASSERT_TRUE(rehydrate_and_warm(*restarted->state));
    EXPECT_EQ(count_rows(dir_ / name / "rag" / "registry.sqlite",
                         "SELECT COUNT(*) FROM units WHERE native_id = '" + claim.to_string() + "'"),
              1);
  }
}

// What the daemon does when its input ends or a signal comes: the write
// under way ends before close_writes returns, its records stored whole, and
// none starts afterwards. Its index sync does not hold the way out: the
// embedding held by the worker is given up (the next start indexes the
// claim), so the call answers the sync's failure.
TEST_F(WholeWrites, ClosingWaitsForTheWriteUnderWayButNotForItsIndexSync) {
  Bench b = bench("closing", true);
  // A single span and no Lean declaration keep the write to one node, the claim, and one edge.
  const auto span = b.add("velmora.evidence.pdf_span", {{"text", "a span"}});
  claims::ClaimCreateRequest req;
  req.text = "held in its index sync";
  req.evidence = {{claims::EvidenceRef::NodeId{span.id.to_string()}}};
  const Records before = b.records();

  std::expected<hg::NodeId, EngineError> authored = std::unexpected(EngineError::bad_request("not run"));
  // No stop token is passed, so only the close can end the held sync.
  std::thread call([&] { authored = author_claim(b.host, b.ws, req); });
  b.embedder->wait_entered();
  close_writes(*b.engine.state);  // the embedder is never released
  // Counted before the join, to show that the records are already whole when close_writes returns
  // and not only once the call has ended.
  const Records at_close = b.records();
  call.join();

  ASSERT_FALSE(authored.has_value());
  EXPECT_EQ(authored.error().message(), "retrieval: invariant: io: Operation canceled");
  EXPECT_EQ(b.embedder->stopped(), 1);
  EXPECT_EQ(at_close, (Records{before.nodes + 1, before.edges + 1}));

  req.text = "after the close";
  // Runs on this thread although the embedder is still held: the write is refused before it
  // appends or syncs anything, so it cannot block there.
  auto refused = author_claim(b.host, b.ws, req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), write_cancelled().message());
  EXPECT_EQ(b.records(), at_close);
}

}  // namespace
}  // namespace velmora::daemon::engine
