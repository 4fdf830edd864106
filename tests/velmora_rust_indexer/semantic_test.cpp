// Semantic code index: documents, reuse versus rebuild, batches, the meta
// file, damaged files beside it, concurrent builds, the query and its rows.
#include "velmora_rust_indexer/semantic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "support.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/hit_count.hpp"
#include "velmora_ml/fake_embedder.hpp"
#include "velmora_platform/file_lock.hpp"
#include "velmora_retrieval/dense_index.hpp"
#include "velmora_rust_indexer/code_kinds.hpp"

namespace velmora::rust_indexer {
namespace {

using namespace testing;
using nlohmann::json;

// Embeds like the fake embedder (padded to `dim`), counts every request and
// its size, and fails the next n requests on demand.
class CountingEmbedder final : public ml::Embedder {
 public:
  // The default of 384 is the size the index expects. Another value serves to provoke the mismatch
  // error.
  explicit CountingEmbedder(std::string model = "stub-model", std::size_t dim = 384)
      : model_(std::move(model)), dim_(dim) {}

  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token = {}) override {
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop ends
    // once this thread has stored its value or another has stored one at least as large.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    {
      // Sizes are recorded before the outcome is decided, so a request that is made to fail is
      // counted too. The lock covers only this step, which lets embedding itself overlap between
      // threads.
      std::lock_guard g(mu_);
      batches_.push_back(texts.size());
    }
    ml::EmbedResult out;
    if (fail_next_ > 0) {
      --fail_next_;
      out = std::unexpected(ml::MlError::remote("boom"));
    } else {
      std::vector<ml::Embedding> vectors;
      for (const auto& t : texts) {
        auto v = ml::FakeEmbedder::embed_one(t);
        // Padding with zeros changes neither a vector's length nor its dot products, so scores
        // stay those of the shorter vectors.
        v.resize(dim_, 0.0f);
        vectors.push_back(std::move(v));
      }
      out = std::move(vectors);
    }
    --in_flight_;
    return out;
  }
  std::size_t dim() const override { return dim_; }
  std::string model_id() const override { return model_; }

  // Returns a copy taken under the lock, so a caller can go through it while other threads still
  // embed.
  std::vector<std::size_t> batches() const {
    std::lock_guard g(mu_);
    return batches_;
  }
  // Clears only the recorded sizes. Pending failures and the in-flight maximum are kept.
  void reset() {
    std::lock_guard g(mu_);
    batches_.clear();
  }
  void fail_next(int n) { fail_next_ = n; }
  int max_in_flight() const { return max_in_flight_; }

 private:
  std::string model_;
  std::size_t dim_;
  mutable std::mutex mu_;
  std::vector<std::size_t> batches_;
  std::atomic<int> fail_next_{0}, in_flight_{0}, max_in_flight_{0};
};

// The members are public because the row functions in ReuseOrRebuild reach them through a
// SemanticTest reference, which protected access would not allow from a derived test class.
class SemanticTest : public CodeIndexFixture {
 public:
  void SetUp() override {
    CodeIndexFixture::SetUp();
    create_index();
  }
  void add_functions(int n, int from = 0) {
    for (int i = from; i < from + n; ++i) item("velmora.code.fn", "f" + std::to_string(i), "src/f.rs", i + 1);
  }
  // Goes through the public entry point, so one call may build the index and then query it. The
  // query adds one request of size 1, which the batch counts below rely on.
  std::expected<std::vector<CodeSemanticHit>, IndexerError> search(ml::Embedder& e, const std::string& q = "f1",
                                                                   std::optional<std::uint64_t> k = std::nullopt,
                                                                   std::optional<std::string> kind = std::nullopt) {
    return rust_semantic_search(root_.string(), q, k, kind, e);
  }
  fs::path file(const char* name) const { return index_dir() / name; }
  // An unreadable or absent file gives nullopt, which lets tests check for a missing meta file and
  // for its exact text with the same call.
  std::optional<std::string> meta_text() const {
    auto t = common::read_file(file("code_dense.meta.json"));
    return t ? std::optional(*t) : std::nullopt;
  }
  // Nothing of a build's temporary files stays behind.
  void expect_no_build_leftovers() const {
    for (const auto& e : fs::directory_iterator(index_dir())) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with("code_dense.build-") || name.ends_with(".tmp")) << name;
    }
  }
};

// The vectors and the id map as the dense index reads them, whatever the
// id map's text: as a build writes it (read without decoding its members),
// or any other form of the same JSON.
TEST_F(SemanticTest, TheIdMapReadsAsTheDenseIndexReadsIt) {
  add_functions(6);
  CountingEmbedder e;
  ASSERT_TRUE(search(e));
  const fs::path base = semantic_index_base(*open_code_index_store(root_.string()));
  const auto written = common::read_file(file("code_dense.idmap.json"));
  ASSERT_TRUE(written);
  auto members = retrieval::decode_id_map(*written);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 6u);
  const std::string id0 = std::to_string((*members)[0].first), id1 = std::to_string((*members)[1].first);
  const std::string node0 = (*members)[0].second, node1 = (*members)[1].second;
  // Changes the first occurrence only. The text to replace must be present, because replace throws
  // when find returns npos.
  auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string rest = written->substr(1);
  // No row states an expected result. The dense index's own reader supplies it, so the test holds
  // both readers to the same answer for repeated ids, odd spellings and broken JSON alike.
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"as written", *written},
      {"with white space", "{ " + replaced(rest, ",", " ,\n ")},
      {"an id repeated later", replaced(*written, "}", ",\"" + id0 + "\":\"" + node1 + "\"}")},
      {"an id written with a leading zero", replaced(*written, "}", ",\"0" + id0 + "\":\"" + node1 + "\"}")},
      {"a node in lower case", replaced(*written, node0,
                                        [&] {
                                          std::string lower = node0;
                                          for (char& c : lower)
                                            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                                          return lower;
                                        }())},
      {"a node that is no ULID", replaced(*written, node0, "src/f.rs")},
      {"an escaped node", replaced(*written, node0, "\\u0030" + node0.substr(1))},
      {"the ids swapped",
       replaced(replaced(*written, "\"" + id0 + "\"", "\"x\""), "\"" + id1 + "\"", "\"" + id0 + "\"")},
      {"not an object", "[" + written->substr(1, written->size() - 2) + "]"},
      {"cut short", written->substr(0, written->size() - 1)},
      {"empty", "{}"},
      {"trailing text", *written + "x"},
  };
  std::vector<float> query = ml::FakeEmbedder::embed_one("f1");
  // The query must have as many components as the stored vectors, and is padded the same way as
  // the embedder above pads documents.
  query.resize(retrieval::kDenseDim, 0.0f);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The inner block closes the stream, so the new text is on disk before either reader opens
      // it.
      std::ofstream out(file("code_dense.idmap.json"), std::ios::binary | std::ios::trunc);
      out << row.text;
    }
    auto dense = retrieval::open_dense_index(base);
    ASSERT_TRUE(dense);
    // Asking for 10 of 6 vectors leaves no mapped entry outside the result, so a difference in any
    // of them can show.
    auto want = retrieval::dense_search(*dense, query, 10);
    ASSERT_TRUE(want);
    auto ours = SemanticIndex::load(base);
    ASSERT_TRUE(ours);
    auto got = ours->search(query, 10);
    ASSERT_TRUE(got);
    EXPECT_EQ(ours->mapped(), dense->mapped());
    ASSERT_EQ(got->size(), want->size());
    // Scores are compared exactly, not within a tolerance, so both searches have to give identical
    // floats in the same order.
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].node_id, (*want)[i].node_id);
      EXPECT_EQ((*got)[i].score, (*want)[i].score);
    }
  }
}

// A document reads: parent path, " :: ", signature, blank line, doc text. The path a::b::C loses
// its last segment and gives "a::b". Only embedded kinds with a non-empty string name produce one,
// so the three nodes named "", 3 and nothing are skipped.
TEST_F(SemanticTest, DocumentTexts) {
  const NodeId c = add_node("velmora.code.fn", {{"name", "c"}, {"canonical_path", "a::b::C"},
                                                {"signature_summary", "pub fn c()"}});
  const NodeId doc = add_node("velmora.code.doc_block", {{"text", "Does c."}});
  add_edge("velmora.code.has_doc", c, {});                          // no target: passed over
  add_edge("velmora.code.has_doc", c, {NodeId::from_u128(next_id())});  // target missing: passed over
  // The first doc edge that leads to an existing node supplies the text; the one added after it is
  // ignored.
  add_edge("velmora.code.has_doc", c, {doc});
  add_edge("velmora.code.has_doc", c, {add_node("velmora.code.doc_block", {{"text", "later"}})});
  // A path of one segment has no parent, so the text starts with " :: ". The signature is not a
  // string, so the name takes its place.
  const NodeId plain = add_node("velmora.code.struct", {{"name", "C"}, {"canonical_path", "C"},
                                                        {"signature_summary", 5}});
  add_node("velmora.code.fn", {{"name", ""}});
  add_node("velmora.code.fn", {{"name", 3}});
  add_node("velmora.code.fn", json::object());
  add_node("velmora.code.module", {{"name", "m"}});  // not an embedded kind
  // An empty signature is still a string and is used as it is. The name "i" does not replace it.
  const NodeId empty_sig = add_node("velmora.code.impl", {{"name", "i"}, {"signature_summary", ""}});

  auto s = open();
  auto docs = collect_code_documents(s);
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(*docs, (std::vector<CodeDocument>{{c.to_string(), "a::b :: pub fn c()\n\nDoes c."},
                                              {plain.to_string(), " :: C\n\n"},
                                              {empty_sig.to_string(), " :: \n\n"}}));
}

// 150 documents split into 64, 64 and 22; the final 1 is the query. The second search must find
// the index current, embed nothing but its query and return equal rows.
TEST_F(SemanticTest, BuildsInBatchesOf64AndWritesTheMetaLast) {
  add_functions(150);
  CountingEmbedder e;
  auto hits = search(e);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(e.batches(), (std::vector<std::size_t>{64, 64, 22, 1}));
  EXPECT_EQ(meta_text(), "{\"model_name\":\"stub-model\",\"count\":150}");
  EXPECT_TRUE(fs::exists(file("code_dense.tvim")));
  EXPECT_TRUE(fs::exists(file("code_dense.idmap.json")));
  EXPECT_FALSE(fs::exists(file("code_dense.sqlite")));
  expect_no_build_leftovers();

  e.reset();
  auto again = search(e);
  ASSERT_TRUE(again);
  EXPECT_EQ(e.batches(), (std::vector<std::size_t>{1}));  // the query alone
  EXPECT_EQ(*again, *hits);
}

// An index is reused when its meta file parses, names the same model exactly and holds the current
// document count, and when its vector file and id map load and agree. Otherwise it is rebuilt, and
// the search still succeeds.
TEST_F(SemanticTest, ReuseOrRebuild) {
  struct Row {
    const char* name;
    std::function<void(SemanticTest&)> change;
    std::string model;
    bool rebuilds;
  } rows[] = {
      {"unchanged", [](SemanticTest&) {}, "stub-model", false},
      {"model differs", [](SemanticTest&) {}, "other-model", true},
      {"model differs in case only", [](SemanticTest&) {}, "Stub-Model", true},
      {"node added", [](SemanticTest& t) { t.item("velmora.code.struct", "S"); }, "stub-model", true},
      {"doc changed, count the same",
       [](SemanticTest& t) {
         // No function links to this doc block, and the number of embedded documents stays 4, so
         // the existing index is kept.
         t.add_node("velmora.code.doc_block", {{"text", "new docs"}});  // not embedded itself
       },
       "stub-model", false},
      {"meta in array form",
       [](SemanticTest& t) { write_text(t.file("code_dense.meta.json"), " [\"stub-model\", 4]\n"); }, "stub-model",
       false},
      {"meta count a string",
       [](SemanticTest& t) { write_text(t.file("code_dense.meta.json"), "{\"model_name\":\"stub-model\",\"count\":\"4\"}"); },
       "stub-model", true},
      {"meta followed by text",
       [](SemanticTest& t) { write_text(t.file("code_dense.meta.json"), "{\"model_name\":\"stub-model\",\"count\":4} x"); },
       "stub-model", true},
      {"meta damaged", [](SemanticTest& t) { write_text(t.file("code_dense.meta.json"), "\xff{"); }, "stub-model",
       true},
      {"meta with extra members",
       [](SemanticTest& t) {
         // Members are found by name, so neither their order nor an unknown one forces a rebuild.
         write_text(t.file("code_dense.meta.json"), "{\"count\":4,\"note\":1,\"model_name\":\"stub-model\"}");
       },
       "stub-model", false},
      {"vector file damaged", [](SemanticTest& t) { write_text(t.file("code_dense.tvim"), "TVIM garbage"); },
       "stub-model", true},
      {"vector file missing", [](SemanticTest& t) { fs::remove(t.file("code_dense.tvim")); }, "stub-model", true},
      {"id map damaged", [](SemanticTest& t) { write_text(t.file("code_dense.idmap.json"), "{"); }, "stub-model",
       true},
      // A pair no build wrote together: the id map of fewer vectors than the file holds.
      {"id map and vectors disagree",
       [](SemanticTest& t) {
         auto map = retrieval::decode_id_map(common::read_file(t.file("code_dense.idmap.json")).value_or(""));
         ASSERT_TRUE(map && map->size() > 1);
         // Leaves out the last pair, giving three ids for four vectors. Each file is still well
         // formed by itself, so only a comparison of the two can notice.
         std::map<std::uint64_t, std::string> fewer(map->begin(), map->end() - 1);
         write_text(t.file("code_dense.idmap.json"), retrieval::encode_id_map(fewer));
       },
       "stub-model", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh build with the stub model over 4 nodes.
    writer_.reset();
    fs::remove_all(index_dir());
    create_index();
    add_functions(4);
    CountingEmbedder builder;
    ASSERT_TRUE(search(builder));
    row.change(*this);
    CountingEmbedder e(row.model);
    auto hits = search(e);
    ASSERT_TRUE(hits) << hits.error().message();
    // At most five documents fit in one batch, so a rebuild shows as two requests, the batch and
    // the query, and reuse as the query alone.
    EXPECT_EQ(e.batches().size(), row.rebuilds ? 2u : 1u);
    EXPECT_FALSE(hits->empty());
    // After a rebuild the meta must describe the new state: the model just used and the present
    // count, which is 5 for the row that adds a struct and 4 for the others.
    if (row.rebuilds) {
      auto s = open();
      EXPECT_EQ(meta_text(), "{\"model_name\":\"" + row.model + "\",\"count\":" +
                                 std::to_string(collect_code_documents(s)->size()) + "}");
    }
  }
}

// 70 documents need two batches, but only one request is made: the size of the first result is
// checked before more work is sent. The later build with the right size starts clean and embeds
// everything.
TEST_F(SemanticTest, WrongDimensionFailsTheBuildAndLeavesNothing) {
  add_functions(70);
  CountingEmbedder wide("wide", 768);
  auto hits = search(wide);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().kind(), IndexerError::Kind::Semantic);
  EXPECT_EQ(hits.error().message(), "semantic index error: invariant: embedding dim mismatch: expected 384, got 768");
  EXPECT_EQ(wide.batches().size(), 1u);
  EXPECT_FALSE(meta_text());
  EXPECT_FALSE(fs::exists(file("code_dense.tvim")));
  EXPECT_FALSE(fs::exists(file("code_dense.idmap.json")));
  expect_no_build_leftovers();

  CountingEmbedder e;
  ASSERT_TRUE(search(e));
  EXPECT_EQ(e.batches(), (std::vector<std::size_t>{64, 6, 1}));
}

TEST_F(SemanticTest, EmbedderFailureKeepsNoMeta) {
  add_functions(70);
  CountingEmbedder e;
  ASSERT_TRUE(search(e));
  // The count goes from 70 to 71, which makes the index stale. Without this node the next search
  // would reuse it, and the failure would hit the query instead of the build.
  item("velmora.code.fn", "extra");
  e.reset();
  e.fail_next(1);
  auto hits = search(e);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().message(), "semantic index error: worker returned an error: boom");
  // The files of the earlier, successful build are gone as well, so a failed rebuild does not
  // leave the outdated index to be picked up.
  EXPECT_FALSE(meta_text());
  EXPECT_FALSE(fs::exists(file("code_dense.tvim")));
  expect_no_build_leftovers();
}

// A count of 0 is a valid, reusable state even though no vector file exists beside it. The query
// is still embedded, which accounts for the single request after the reset.
TEST_F(SemanticTest, NoDocumentsWritesACountZeroMetaAndNoIndexFiles) {
  CountingEmbedder e;
  auto hits = search(e);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(meta_text(), "{\"model_name\":\"stub-model\",\"count\":0}");
  EXPECT_FALSE(fs::exists(file("code_dense.tvim")));
  e.reset();
  ASSERT_TRUE(search(e));
  EXPECT_EQ(e.batches(), (std::vector<std::size_t>{1}));
}

// The missing index is reported before the embedder is asked for anything, so no model call is
// spent on a search that cannot succeed.
TEST_F(SemanticTest, NoIndexFailsBeforeEmbedding) {
  CountingEmbedder e;
  auto hits = rust_semantic_search((scratch_ / "elsewhere").string(), "q", std::nullopt, std::nullopt, e);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().kind(), IndexerError::Kind::NoIndex);
  EXPECT_TRUE(e.batches().empty());
}

TEST_F(SemanticTest, QueryRowsKindFilterAndCount) {
  // The line is taken from the first element of the span's begin array, here 7.
  const NodeId f = add_node("velmora.code.fn", {{"name", "parse"}, {"span", {{"file", "src/p.rs"}, {"begin", {7}}}}});
  item("velmora.code.struct", "Parser");
  item("velmora.code.enum", "Token");
  add_functions(20);
  CountingEmbedder e;
  // The query equal to a document's text finds that node first.
  auto hits = search(e, " :: parse\n\n", 1);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, f.to_string());
  // The same text embeds to the same vector, so the similarity should be 1; the margin admits
  // small differences from storing and scoring it.
  EXPECT_NEAR((*hits)[0].score, 1.0f, 0.05f);
  auto text = common::json_text(*hits);
  ASSERT_TRUE(text);
  // Only the start is compared, because the digits of the score are not fixed.
  EXPECT_TRUE(text->starts_with("[{\"id\":\"" + f.to_string() +
                                "\",\"kind\":\"velmora.code.fn\",\"name\":\"parse\",\"file\":\"src/p.rs\",\"line\":7,"
                                "\"score\":"))
      << *text;

  // The index holds 23 documents: 21 functions, a struct and an enum. A k of 50 exceeds that, so
  // the kind rows show the filter alone. A kind that matches nothing gives an empty list here,
  // whereas the symbol query reports an error.
  struct Row {
    const char* name;
    std::optional<std::uint64_t> k;
    std::optional<std::string> kind;
    std::size_t want;
  } rows[] = {
      {"default k", std::nullopt, std::nullopt, 10},
      {"k 0 gives one", 0, std::nullopt, 1},
      {"k 1000 capped by the index", 1000, std::nullopt, 23},
      {"function alias", 50, "function", 21},
      {"struct", 50, "struct", 1},
      {"capital Fn", 50, "Fn", 0},
      {"doc_block", 50, "doc_block", 0},
      {"empty kind", 50, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = search(e, "parse", row.k, row.kind);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), row.want);
    if (row.kind) {
      for (const auto& h : *got) EXPECT_EQ(h.kind, normalize_code_kind(*row.kind));
    }
  }
  // Shows where the row counts come from: a request is held between 1 and 100 and defaults to 10.
  // Thus 1000 becomes 100, and the index then limits it to 23.
  EXPECT_EQ(common::clamp_hit_count(1000), 100u);
  EXPECT_EQ(common::clamp_hit_count(0), 1u);
  EXPECT_EQ(common::clamp_hit_count(std::nullopt), 10u);
}

// JSON has no form for NaN, so null stands in and the rest of the row is kept. The second score,
// 0.25, is exact in binary and prints without rounding digits.
TEST_F(SemanticTest, NonFiniteScoreIsWrittenAsNull) {
  auto text = common::json_text(std::vector<CodeSemanticHit>{
      {"01", "velmora.code.fn", "f", "", 0, std::numeric_limits<float>::quiet_NaN()},
      {"02", "velmora.code.fn", "g", "", 0, 0.25f}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[{\"id\":\"01\",\"kind\":\"velmora.code.fn\",\"name\":\"f\",\"file\":\"\",\"line\":0,\"score\":null},"
            "{\"id\":\"02\",\"kind\":\"velmora.code.fn\",\"name\":\"g\",\"file\":\"\",\"line\":0,\"score\":0.25}]");
}

TEST_F(SemanticTest, ConcurrentCallsBuildOnce) {
  add_functions(130);
  CountingEmbedder e;
  // All four threads wait here until the last arrives, so their searches start close together and
  // compete for the build.
  std::latch start(4);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // The result is only counted in the threads and checked after they have ended.
      if (search(e)) ++ok;
    });
  // Destroying the jthreads joins them, so the counts below are final.
  threads.clear();
  EXPECT_EQ(ok, 4);
  auto batches = e.batches();
  // Sizes are counted and not compared in order, because queries from different threads may
  // interleave. A second build would raise the number of 64s from two to four.
  EXPECT_EQ(std::count(batches.begin(), batches.end(), 64u), 2);  // one build: 64, 64, 2
  EXPECT_EQ(std::count(batches.begin(), batches.end(), 2u), 1);
  EXPECT_EQ(std::count(batches.begin(), batches.end(), 1u), 4);  // four queries
  EXPECT_EQ(meta_text(), "{\"model_name\":\"stub-model\",\"count\":130}");
  expect_no_build_leftovers();
}

TEST_F(SemanticTest, WaitsForALockHeldElsewhere) {
  add_functions(2);
  auto held = platform::FileLock::acquire(file("code_dense.lock"));
  ASSERT_TRUE(held);
  std::stop_source stop;
  // Stop is requested before the call, so the wait for the held lock ends in an error and the test
  // cannot hang.
  stop.request_stop();
  CountingEmbedder e;
  auto s = open();
  auto docs = collect_code_documents(s);
  // Called directly because the search helper has no way to pass a stop token. The documents are
  // collected beforehand, so the lock is the first thing in its way and no embedding request is
  // made.
  auto index = open_or_build_semantic_index(semantic_index_base(s), *docs, e, stop.get_token());
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "semantic index error: cancelled");
  EXPECT_TRUE(e.batches().empty());
}

}  // namespace
}  // namespace velmora::rust_indexer
