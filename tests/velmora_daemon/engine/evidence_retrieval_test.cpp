// Evidence retrieval: weight checks, the two searches, library-chunk nodes,
// ranking and cut, hit texts, eager NLI and the degraded tags.
#include "velmora_daemon/engine/evidence_retrieval.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "test_host.hpp"
#include "engine_fixture.hpp"
#include "hypergraph_core/busy_reads.hpp"
#include "hypergraph_core/canonical_json.hpp"
#include "hypergraph_core/construct.hpp"
#include "support/log_capture.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_common/log.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_rag/workspace_sync.hpp"

namespace velmora::daemon::engine {
namespace {

namespace hg = velmora::hypergraph_core;
using nlohmann::json;
using testing::TempRoot;
using testing::TestHost;

// Stands in for the NLI model. Without an answer function each pair gets the same entailment
// score; with one, a test can return other scores, too few of them, or an error. Requests are
// recorded before they are answered, so failed ones show up in calls as well.
class ScriptedScorer final : public ml::NliScorer {
 public:
  std::function<ml::NliResult(const std::vector<ml::NliPair>&)> answer;

  ml::NliResult score(const std::vector<ml::NliPair>& pairs, std::stop_token = {}) override {
    // The lock is held while answer runs, so an answer function must not call score() again: the
    // mutex is not recursive. Tests read calls without the lock, after retrieve() has returned.
    std::lock_guard lock(mutex_);
    calls.push_back(pairs);
    if (answer) return answer(pairs);
    std::vector<ml::NliScore> out;
    for (std::size_t i = 0; i < pairs.size(); ++i) out.push_back({0.75F, 0.125F, 0.125F, "entailment"});
    return out;
  }
  std::string model_id() const override { return "nli-test"; }

  std::vector<std::vector<ml::NliPair>> calls;

 private:
  std::mutex mutex_;
};

// A fixed vector per text, so the dense ranking is known: the query sits on
// axis 0 and each text leans towards it by its table weight.
class TableEmbedder final : public ml::Embedder {
 public:
  // Builds a unit vector, so its dot product with the query vector is exactly the table weight:
  // for 0.9 the rest, about 0.436, goes to another axis. The weight must lie between -1 and 1, or
  // the square root is not a number.
  void put(const std::string& text, float toward_query) {
    ml::Embedding v(ml::kEmbeddingDim, 0.0F);
    v[0] = toward_query;
    // The axis comes from the table size before the insert, so each new text gets its own. Put a
    // text once: a second put leaves the size unchanged, and the next new text would then share
    // its axis.
    v[1 + table_.size()] = std::sqrt(1.0F - toward_query * toward_query);
    table_[text] = std::move(v);
  }
  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token = {}) override {
    std::vector<ml::Embedding> out;
    for (const auto& t : texts) {
      auto it = table_.find(t);
      // One unknown text fails the whole request. An embedder with an empty table therefore acts
      // as a broken one, which the last retrieval test uses.
      if (it == table_.end()) return std::unexpected(ml::MlError::remote("no vector for " + t));
      out.push_back(it->second);
    }
    return out;
  }
  std::size_t dim() const override { return ml::kEmbeddingDim; }
  std::string model_id() const override { return "table"; }

 private:
  std::map<std::string, ml::Embedding> table_;
};

rag::RagHit library_hit(std::string key, std::uint32_t ord, std::string excerpt, float score) {
  return rag::RagHit{.corpus = rag::Corpus::Library,
                     .project = std::nullopt,
                     .kind = "entry",
                     .native_id = std::move(key),
                     .ord = ord,
                     .excerpt = std::move(excerpt),
                     .score = score};
}

class RetrieveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = host_.add_workspace();
    // The host and the fixture share one scorer, so a test can set answer or clear calls later
    // without handing the scorer over again.
    host_.scorer = scorer_;
  }

  hg::Node add_node(const char* kind, json attrs) { return host_.append_node(ws_, kind, std::move(attrs)); }
  // The excerpt is left empty on purpose of the checks: a text in the response for such a hit must
  // have been read from the stored node.
  rag::RagHit workspace_hit(const hg::Node& node, float score) const {
    return rag::RagHit{.corpus = rag::Corpus::Workspace,
                       .project = ws_.to_string(),
                       .kind = node.kind.str(),
                       .native_id = node.id.to_string(),
                       .ord = 0,
                       .excerpt = "",
                       .score = score};
  }

  // A query that answers from fixed lists and records what it was asked.
  TestHost::Query fixed(std::vector<rag::RagHit> workspace, std::vector<rag::RagHit> library, bool workspace_fails = false,
                     bool library_fails = false) {
    // The lists are copied into the lambda, so temporaries may be passed in. It also holds this in
    // order to fill queries_, so the returned query must not outlive the fixture.
    return [this, workspace, library, workspace_fails, library_fails](const rag::RagQuery& q)
               -> std::expected<std::vector<rag::RagHit>, rag::RagError> {
      // Recorded before the failure check, so a search that is made to fail still counts as asked.
      queries_.push_back(q);
      const bool lib = q.corpus == rag::Corpus::Library;
      if (lib ? library_fails : workspace_fails) return std::unexpected(rag::RagError("embedder down"));
      auto hits = lib ? library : workspace;
      // Keeps to the k of the request, as a real search would, so a test may offer more hits than
      // it asks for.
      if (hits.size() > q.k) hits.resize(q.k);
      return hits;
    };
  }

  // Works on the fixture's own workspace. A test that needs another workspace id sets host_.query
  // and calls retrieve() directly.
  std::expected<RetrieveResponse, EngineError> run(const RetrieveRequest& req, const TestHost::Query& query) {
    host_.query = query;
    return retrieve(host_, ws_, req, {});
  }
  std::vector<hg::Node> library_chunks() const {
    auto nodes = host_.store(ws_).nodes_by_kind(ws_, claims::static_kind(claims::kKindEvidenceLibraryChunk));
    // The function returns a value, so a fatal ASSERT cannot be used in it; a failed read is
    // reported here and then yields an empty list.
    EXPECT_TRUE(nodes);
    return nodes ? *nodes : std::vector<hg::Node>{};
  }
  static std::vector<std::string> ids(const RetrieveResponse& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.node_id);
    return out;
  }

  // root_ must stay ahead of host_: members are built in declaration order and host_ takes its
  // path from root_. In the reverse order of destruction the host goes first, while root_ still
  // exists.
  TempRoot root_;
  TestHost host_{root_.path()};
  hg::WorkspaceId ws_;
  std::shared_ptr<ScriptedScorer> scorer_ = std::make_shared<ScriptedScorer>();
  test_support::ScopedLogCapture logs_{log::Level::Info};
  std::vector<rag::RagQuery> queries_;
};

TEST_F(RetrieveTest, WeightRulesComeFirst) {
  // The "sum off" row pairs 0.5 + 0.6 = 1.1 with an unknown workspace and expects the weight
  // error, which fixes the order of the two checks. 0.4995 + 0.5 misses 1.0 by 0.0005 and passes.
  // -1.0 and 2.0 pass too, as their sum is 1.0 and the single weights are not limited.
  struct Case {
    const char* name;
    std::optional<float> lex, dense;
    bool known_workspace;
    std::string error;  // empty: accepted
  } cases[] = {
      {"sum off", 0.5F, 0.6F, false, "bad request: lex_weight and dense_weight must sum to 1.0"},
      {"only lex", 0.3F, std::nullopt, true,
       "bad request: lex_weight and dense_weight must both be supplied or both omitted"},
      {"only dense", std::nullopt, 0.3F, true,
       "bad request: lex_weight and dense_weight must both be supplied or both omitted"},
      {"within tolerance", 0.4995F, 0.5F, true, ""},
      {"no range check", -1.0F, 2.0F, true, ""},
      {"neither", std::nullopt, std::nullopt, true, ""},
      {"unknown workspace", 0.5F, 0.5F, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queries_.clear();
    RetrieveRequest req{.query = "q", .lex_weight = c.lex, .dense_weight = c.dense};
    host_.query = fixed({}, {});
    // A freshly minted id belongs to no workspace the host knows. The table runs it with good
    // weights too, where the lookup is reached and fails with UnknownWorkspace.
    auto r = retrieve(host_, c.known_workspace ? ws_ : hg::WorkspaceId::mint(), req, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), EngineError::Kind::BadRequest);
      EXPECT_EQ(r.error().message(), c.error);
      // A rejected request must not have cost a search.
      EXPECT_TRUE(queries_.empty());
    } else if (!c.known_workspace) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), EngineError::Kind::UnknownWorkspace);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST_F(RetrieveTest, QueriesBothCorporaAndCapsTopK) {
  struct Case {
    // The last row asks for 2 to the power of 40 hits, which must come out as the cap and not as
    // an error.
    std::size_t top_k, want_k;
  } cases[] = {{10, 10}, {1, 1}, {std::size_t{1} << 40, kRetrieveMaxTopK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top_k);
    queries_.clear();
    ASSERT_TRUE(run({.query = "graph", .top_k = c.top_k}, fixed({}, {})));
    ASSERT_EQ(queries_.size(), 2U);
    // The workspace search is expected first. The recording query takes no lock, so the fixture
    // counts on the two searches not running at the same time.
    EXPECT_EQ(queries_[0].corpus, rag::Corpus::Workspace);
    EXPECT_EQ(queries_[0].project, ws_.to_string());
    EXPECT_EQ(queries_[1].corpus, rag::Corpus::Library);
    EXPECT_EQ(queries_[1].project, std::nullopt);
    // Both corpora are asked for the full number of hits, not for half each, because either one
    // alone may have to fill the answer.
    for (const auto& q : queries_) {
      EXPECT_EQ(q.text, "graph");
      EXPECT_EQ(q.k, c.want_k);
      EXPECT_TRUE(q.hybrid);
      EXPECT_EQ(q.kind, std::nullopt);
    }
  }
}

TEST_F(RetrieveTest, TopKZeroAnswersNoHitsWithoutSearching) {
  // A library hit is on offer, so an empty store afterwards proves that the search was skipped and
  // not merely that it found nothing.
  auto r = run({.query = "q", .top_k = 0}, fixed({}, {library_hit("k", 0, "x", 1)}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->hits.empty());
  EXPECT_TRUE(r->degraded.empty());
  EXPECT_TRUE(queries_.empty());
  EXPECT_TRUE(scorer_->calls.empty());
  EXPECT_TRUE(library_chunks().empty());
}

// Equal fused scores keep workspace rows ahead of library rows; the cut
// happens after every library hit became a node.
TEST_F(RetrieveTest, TiesAlternateAndLibraryHitsAllBecomeNodes) {
  std::vector<rag::RagHit> own, lib;
  std::vector<std::string> claim_ids;
  // Both lists get the scores 1, 1/2, 1/3 and 1/4, so each workspace row ties with the library row
  // at the same position.
  for (int p = 0; p < 4; ++p) {
    const float score = 1.0F / static_cast<float>(p + 1);
    auto claim = add_node("velmora.claim.assertion", {{"text", "claim " + std::to_string(p)}});
    claim_ids.push_back(claim.id.to_string());
    own.push_back(workspace_hit(claim, score));
    lib.push_back(library_hit("key" + std::to_string(p), 0, "excerpt " + std::to_string(p), score));
  }
  auto r = run({.query = "q", .top_k = 4}, fixed(own, lib));
  ASSERT_TRUE(r) << r.error().message();

  ASSERT_EQ(library_chunks().size(), 4U);
  // Of eight hits, the four kept are claim 0 and excerpt 0 at 1.0, then claim 1 and excerpt 1 at
  // 0.5. The library ids can be computed here from the hits because they depend on content alone.
  const std::vector<std::string> want = {claim_ids[0], claims::library_chunk_id(library_chunk_of(lib[0])).to_string(), claim_ids[1],
                                         claims::library_chunk_id(library_chunk_of(lib[1])).to_string()};
  EXPECT_EQ(ids(*r), want);
  EXPECT_EQ(r->hits[1].kind, "velmora.evidence.library_chunk");
  EXPECT_EQ(r->hits[1].text, "excerpt 0");
  EXPECT_EQ(r->hits[2].kind, "velmora.claim.assertion");
  EXPECT_EQ(r->hits[2].text, "claim 1");
  // The response does not split the score by search: the lexical part stays 0 and the dense part
  // repeats the final score.
  for (const auto& h : r->hits) {
    EXPECT_EQ(h.lex_score, 0.0F);
    EXPECT_EQ(h.dense_score, h.final_score);
  }
  EXPECT_EQ(r->hits[3].final_score, 0.5F);
  // Every library node goes to the index sync, after the write lock.
  EXPECT_EQ(host_.synced.size(), 4U);
  EXPECT_FALSE(host_.synced_under_write_lock);

  // The same call again: same ids, nothing appended.
  auto again = run({.query = "q", .top_k = 4}, fixed(own, lib));
  ASSERT_TRUE(again);
  // The ids are derived from the chunk, so a repeated call finds the nodes it stored before
  // instead of adding copies.
  EXPECT_EQ(ids(*again), want);
  EXPECT_EQ(library_chunks().size(), 4U);
}

TEST_F(RetrieveTest, LibraryChunkNode) {
  const auto hit = library_hit("smith2020", 2, "Graphs are sets of vertices.", 0.5F);
  ASSERT_TRUE(run({.query = "graphs"}, fixed({}, {hit})));
  auto nodes = library_chunks();
  ASSERT_EQ(nodes.size(), 1U);
  // The search score is not among the attributes. As the id is computed from them, it does not
  // change when the same chunk ranks differently in another query.
  const json attrs = {{"cite_key", "smith2020"},
                      {"ord", 2},
                      {"source", "library"},
                      {"source_kind", "entry"},
                      {"text", "Graphs are sets of vertices."}};
  EXPECT_EQ(nodes[0].attrs, attrs);
  // The id covers both the key "library_evidence::smith2020::2" and the canonical JSON of the
  // attributes. Adding, renaming or retyping an attribute gives every chunk a new id, and the
  // chunks already stored would no longer be found.
  EXPECT_EQ(nodes[0].id, claims::derive_node_id("library_evidence::smith2020::2", hg::canonical_json(attrs)));
  EXPECT_EQ(nodes[0].schema_version, (hg::SchemaVersion{0, 1}));
  EXPECT_TRUE(nodes[0].i18n.empty());
}

TEST_F(RetrieveTest, HitTextsAndEagerNli) {
  auto with_text = add_node("velmora.claim.assertion", {{"text", "first"}});
  auto empty_text = add_node("velmora.claim.assertion", {{"text", ""}});
  auto code = add_node("velmora.code.fn", {{"canonical_path", "crate::third"}});
  auto fourth = add_node("velmora.claim.assertion", {{"text", "fourth"}});
  auto missing = workspace_hit(with_text, 0.1F);
  // Imitates an index row whose node is not in the store, by giving a copied hit an id that no
  // node has.
  missing.native_id = hg::NodeId::mint().to_string();
  const std::vector<rag::RagHit> own = {workspace_hit(with_text, 1), workspace_hit(empty_text, 0.5F),
                                        workspace_hit(code, 0.33F), workspace_hit(fourth, 0.25F), missing};

  // nli_top_n counts hits, not pairs. By default it covers the first three, of which the second
  // has no text, so two pairs remain and "fourth" does not move up. With 50 it covers all five
  // hits, and the two without text drop out, leaving three pairs.
  struct Case {
    const char* name;
    std::optional<std::size_t> nli_top_n;
    std::vector<std::string> premises;
  } cases[] = {
      {"default three", std::nullopt, {"first", "crate::third"}},
      {"zero", 0, {}},
      {"all", 50, {"first", "crate::third", "fourth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scorer_->calls.clear();
    auto r = run({.query = "q", .nli_top_n = c.nli_top_n}, fixed(own, {}));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->hits.size(), 5U);
    EXPECT_EQ(r->hits[2].text, "crate::third");
    EXPECT_EQ(r->hits[4].text, "");  // node not found: empty, not an error
    EXPECT_TRUE(r->degraded.empty());
    if (c.premises.empty()) {
      // With nothing to score, the scorer is not called at all, rather than called with an empty
      // list.
      EXPECT_TRUE(scorer_->calls.empty());
      for (const auto& h : r->hits) EXPECT_FALSE(h.nli_score);
      continue;
    }
    ASSERT_EQ(scorer_->calls.size(), 1U);
    std::vector<std::string> premises;
    // The hit's text is the premise and the query is the hypothesis; swapping them would change
    // what entailment means.
    for (const auto& p : scorer_->calls[0]) {
      premises.push_back(p.premise);
      EXPECT_EQ(p.hypothesis, "q");
    }
    EXPECT_EQ(premises, c.premises);
    // Hit 1 was left out of the pairs, so the second score must land on hit 2. Matching scores to
    // hits by plain position would put it on hit 1.
    EXPECT_TRUE(r->hits[0].nli_score);
    EXPECT_FALSE(r->hits[1].nli_score);
    EXPECT_TRUE(r->hits[2].nli_score);
    EXPECT_FALSE(r->hits[4].nli_score);
  }
}

TEST_F(RetrieveTest, FewerNliScoresLeaveLaterHitsUnscored) {
  auto a = add_node("velmora.claim.assertion", {{"text", "a"}});
  auto b = add_node("velmora.claim.assertion", {{"text", "b"}});
  // One score for two pairs. The call still succeeds, and the hit beyond the end of the list stays
  // without a score.
  scorer_->answer = [](const std::vector<ml::NliPair>&) {
    return ml::NliResult(std::vector<ml::NliScore>{{0.5F, 0.25F, 0.25F, "neutral"}});
  };
  auto r = run({.query = "q"}, fixed({workspace_hit(a, 1), workspace_hit(b, 0.5F)}, {}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->hits[0].nli_score);
  EXPECT_EQ(r->hits[0].nli_score->label, "neutral");
  EXPECT_FALSE(r->hits[1].nli_score);
  EXPECT_EQ(r->hits[0].final_score, 1.0F);  // scores do not re-rank
}

TEST_F(RetrieveTest, FailuresDegradeWithTagsAndWarnings) {
  auto claim = add_node("velmora.claim.assertion", {{"text", "a claim"}});
  const auto lib = library_hit("k", 0, "excerpt", 1);
  struct Case {
    const char* name;
    bool workspace_fails, library_fails, scorer_fails;
    // A failed workspace search is tagged while the library hit still comes back. A failed library
    // search adds neither tag nor warning. In the "all" row no hits are left, so the scorer is not
    // asked and nli_unavailable does not appear, although the scorer would have failed.
    std::vector<std::string> degraded;
    std::size_t hits;
    std::vector<std::string> warnings;
  } cases[] = {
      {"workspace search", true, false, false, {"dense_unavailable"}, 1,
       {"workspace retrieve failed; returning no hits"}},
      {"library search", false, true, false, {}, 1, {}},
      {"scorer", false, false, true, {"nli_unavailable"}, 2, {"eager NLI failed; returning hits without scores"}},
      {"all", true, true, true, {"dense_unavailable"}, 0, {"workspace retrieve failed; returning no hits"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so the warnings of earlier rows are not counted again.
    test_support::ScopedLogCapture logs(log::Level::Info);
    scorer_->calls.clear();
    scorer_->answer = nullptr;
    if (c.scorer_fails)
      scorer_->answer = [](const std::vector<ml::NliPair>&) {
        return ml::NliResult(std::unexpected(ml::MlError::remote("no model")));
      };
    auto r = run({.query = "q"}, fixed({workspace_hit(claim, 1)}, {lib}, c.workspace_fails, c.library_fails));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->degraded, c.degraded);
    EXPECT_EQ(r->hits.size(), c.hits);
    for (const auto& h : r->hits) {
      // Both texts are non-empty and two hits fit in the default of three, so a working scorer
      // must reach each of them.
      EXPECT_EQ(h.nli_score.has_value(), !c.scorer_fails);
    }
    if (c.hits == 0) {
      EXPECT_TRUE(scorer_->calls.empty());
    }

    auto warns = logs->at_least(log::Level::Warn);
    ASSERT_EQ(warns.size(), c.warnings.size());
    for (std::size_t i = 0; i < warns.size(); ++i) {
      EXPECT_EQ(warns[i].level, log::Level::Warn);
      EXPECT_EQ(warns[i].target, "velmora_daemon::engine");
      EXPECT_EQ(warns[i].message, c.warnings[i]);
      // The cause goes into a field of its own and the message stays constant. Which cause is
      // expected follows from the message: the search error for the workspace warning, the worker
      // error for the NLI one.
      EXPECT_EQ(warns[i].field("error"),
                c.warnings[i].starts_with("workspace") ? "embedder down" : "worker returned an error: no model");
    }
  }
}

// A hit whose node cannot be read because another writer holds the file is
// an error, not a hit with an empty text left out of the NLI pairs.
TEST_F(RetrieveTest, HeldFileWhileReadingHitTextsFailsTheCall) {
  auto first = add_node("velmora.claim.assertion", {{"text", "first"}});
  auto second = add_node("velmora.claim.assertion", {{"text", "second"}});
  // The SQL fragment picks out the read of a node by its id. If the store words that statement
  // differently one day, the fired() check below reports it before the result is looked at.
  hg::testing::BusyAfter busy(host_.store(ws_), host_.workspace_file(ws_), "FROM nodes WHERE id", 1);
  auto r = run({.query = "q"}, fixed({workspace_hit(first, 1), workspace_hit(second, 0.5F)}, {}));
  ASSERT_TRUE(busy.fired());
  ASSERT_FALSE(r) << "answered " << r->hits.size() << " hits";
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Substrate);
  // "database is locked" is SQLite's own text for a busy file, passed on behind the store's
  // prefixes.
  EXPECT_EQ(r.error().message(), "substrate error: storage error: database is locked");
  EXPECT_TRUE(scorer_->calls.empty());
}

TEST_F(RetrieveTest, StoreFailuresOfLibraryNodes) {
  // A failing index sync fails the call; the nodes are stored before it.
  host_.fail_sync = EngineError::not_implemented("sync");
  // Nothing is rolled back when the sync fails: the node stays in the store. A repeated call
  // derives the same id, so it can sync the node without storing it twice.
  auto r = run({.query = "q"}, fixed({}, {library_hit("k", 0, "e", 1)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not implemented: sync");
  EXPECT_EQ(library_chunks().size(), 1U);
}

// The real unified index with a table embedder: the dense ranking decides,
// since no unit shares a word with the query.
TEST_F(RetrieveTest, RanksRealIndexHitsByFusedPosition) {
  auto embedder = std::make_shared<TableEmbedder>();
  // The query text needs an entry as well, since it is embedded by the same table. Across both
  // corpora the weights give near claim 0.9, near entry 0.8, far claim 0.3 and far entry 0.2.
  embedder->put("zzquery", 1.0F);
  embedder->put("near claim", 0.9F);
  embedder->put("far claim", 0.3F);
  embedder->put("near entry", 0.8F);
  embedder->put("far entry", 0.2F);
  auto index = rag::UnifiedIndex::open(root_.path() / "rag");
  ASSERT_TRUE(index) << index.error().message();

  // The far units are written before the near ones, in the store and in the batch, so the expected
  // order cannot come from insertion order.
  auto far = add_node("velmora.claim.assertion", {{"text", "far claim"}});
  auto near = add_node("velmora.claim.assertion", {{"text", "near claim"}});
  for (const auto& n : {far, near}) ASSERT_TRUE(rag::sync_workspace_units(*index, *embedder, ws_, n));
  rag::UnitBatch batch;
  for (const auto& [key, text] : {std::pair{"farkey", "far entry"}, std::pair{"nearkey", "near entry"}}) {
    auto d = rag::new_unit_draft(rag::Corpus::Library, std::nullopt, "entry", key, 0, text);
    batch.units.push_back({rag::unit_id(d), d});
  }
  ASSERT_TRUE(rag::write_unit_batch(*index, *embedder, batch));

  TestHost::Query query = [&](const rag::RagQuery& q) { return rag::query_unified_index(*index, *embedder, q); };
  auto r = run({.query = "zzquery", .top_k = 3}, query);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->hits.size(), 3U);
  EXPECT_EQ(r->hits[0].node_id, near.id.to_string());
  EXPECT_EQ(r->hits[1].text, "near entry");
  EXPECT_EQ(r->hits[2].node_id, far.id.to_string());
  // The scores are one over the position within each corpus, not the similarities: both near units
  // are first in their own list and get 1.0, and the far claim is second and gets 0.5.
  EXPECT_EQ(r->hits[0].final_score, 1.0F);
  EXPECT_EQ(r->hits[1].final_score, 1.0F);
  EXPECT_EQ(r->hits[2].final_score, 0.5F);
  EXPECT_EQ(library_chunks().size(), 2U);  // both library hits, although one was cut

  // With the embedder down both searches fail: no hits, nothing appended.
  auto broken = std::make_shared<TableEmbedder>();
  TestHost::Query down = [&](const rag::RagQuery& q) { return rag::query_unified_index(*index, *broken, q); };
  scorer_->calls.clear();
  auto none = run({.query = "zzquery"}, down);
  ASSERT_TRUE(none);
  // Both searches failed, yet there is one tag, as the library failure has none. The empty lists
  // are written out rather than left out.
  EXPECT_EQ(common::json_text(*none).value(), "{\"hits\":[],\"degraded\":[\"dense_unavailable\"]}");
  EXPECT_TRUE(scorer_->calls.empty());
  EXPECT_EQ(library_chunks().size(), 2U);
}

TEST(RetrieveJsonTest, ResponseWriter) {
  RetrieveResponse r;
  r.hits.push_back({.node_id = "A", .kind = "k", .text = "t", .final_score = 0.9F, .lex_score = 0, .dense_score = 0.9F,
                    .nli_score = ml::NliScore{0.1F, 0.2F, 0.7F, "contradiction"}});
  // The second hit has the values that need care: 1/3 is written in the shortest form that
  // restores the 32-bit float, 0.33333334, NaN becomes null, and an absent nli_score drops its key
  // altogether.
  r.hits.push_back({.node_id = "B", .kind = "k", .text = "", .final_score = 1.0F / 3.0F, .lex_score = 0,
                    .dense_score = std::numeric_limits<float>::quiet_NaN(), .nli_score = std::nullopt});
  r.degraded = {"nli_unavailable"};
  EXPECT_EQ(common::json_text(r).value(),
            "{\"hits\":[{\"node_id\":\"A\",\"kind\":\"k\",\"text\":\"t\",\"final_score\":0.9,\"lex_score\":0,"
            "\"dense_score\":0.9,\"nli_score\":{\"entailment\":0.1,\"neutral\":0.2,\"contradiction\":0.7,"
            "\"label\":\"contradiction\"}},{\"node_id\":\"B\",\"kind\":\"k\",\"text\":\"\",\"final_score\":0.33333334,"
            "\"lex_score\":0,\"dense_score\":null}],\"degraded\":[\"nli_unavailable\"]}");
  // A lone 0xFF byte is not valid UTF-8, so the writer must return an error instead of throwing or
  // emitting broken JSON.
  r.hits[0].text = "\xff";
  EXPECT_FALSE(common::json_text(r));
}

}  // namespace
}  // namespace velmora::daemon::engine
