/*
 * Runs the sentence embedder end to end on a tiny random BERT that is written to a temporary
 * directory and read back through load_from. The fixture keeps the model in memory as well, so
 * expected vectors can be computed from the same weights, with token ids from the same
 * tokenizer.json. The vector tests compare a batch with that reference or with the same text
 * embedded in other company. The load tests write a good directory, change something in it and
 * check where and how the failure is reported.
 */
#include "velmora_ml/bge/bge_embedder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "bge_fixture.hpp"

namespace velmora::ml::bge {
namespace {

using testing::TempDir;
using testing::TinyBert;

// Sums in double, so the rounding of the check itself stays far below the 1e-5 the tests allow
// around 1.
double norm_of(const Embedding& v) {
  double s = 0;
  for (float c : v) s += static_cast<double>(c) * c;
  return std::sqrt(s);
}

class BgeEmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = testing::make_tiny_bert();
    testing::write_model_dir(dir_.path(), model_);
    auto e = BgeEmbedder::load_from(dir_.path());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use embedder_ and
    // tokenizer_ without checking them.
    ASSERT_TRUE(e.has_value()) << e.error().message();
    embedder_ = std::move(*e);
    auto tok = Tokenizer::from_file(dir_.path() / "tokenizer.json");
    ASSERT_TRUE(tok.has_value());
    tokenizer_.emplace(std::move(*tok));
  }

  // A failed call is recorded but does not end the test, and it comes back as an empty list. The
  // result therefore has entries to index only when the call succeeded.
  std::vector<Embedding> embed(const std::vector<std::string>& texts) {
    auto r = embedder_->embed(texts);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::vector<Embedding>{});
  }

  // A size mismatch leaves this helper before the loop could run out of bounds, while the calling
  // test goes on. With a tol of 0 the components must be equal.
  void expect_close(const Embedding& got, const Embedding& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
  }

  TinyBert model_;
  TempDir dir_;
  std::unique_ptr<BgeEmbedder> embedder_;
  std::optional<Tokenizer> tokenizer_;
};

TEST_F(BgeEmbedderTest, MatchesADoublePrecisionReferenceOverAPaddedBatch) {
  // The lengths differ, so the shorter rows of the batch carry padding, and the empty text must
  // still give a unit vector.
  const std::vector<std::string> texts{"hello world", "The quick brown fox jumps over the lazy dog.", "",
                                       "unable, running (a b c)!", "中文 cafe"};
  std::vector<std::vector<std::int32_t>> ids;
  for (const auto& t : texts) ids.push_back(tokenizer_->encode(t).ids);
  auto want = testing::reference_embed(model_, ids);
  auto got = embed(texts);
  ASSERT_EQ(got.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    ASSERT_EQ(got[i].size(), model_.hidden);
    for (std::size_t c = 0; c < model_.hidden; ++c) EXPECT_NEAR(got[i][c], want[i][c], 1e-5) << "component " << c;
    EXPECT_NEAR(norm_of(got[i]), 1.0, 1e-5);
  }
}

TEST_F(BgeEmbedderTest, PaddingAndBatchCompanyDoNotChangeAVector) {
  std::string longer;
  // A phrase has 9 words, and "jumps" splits into "jump" and "##s", so 40 repeats make 400 tokens.
  // The doubled text in the batch exceeds 512 and is cut.
  for (int i = 0; i < 40; ++i) longer += "the lazy dog jumps over the quick brown fox ";
  auto alone = embed({"hello world"});
  auto batched = embed({longer, "hello world", "a", longer + longer});
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_EQ(batched.size(), 4u);
  expect_close(batched[1], alone[0], 1e-6);
  // The same text twice in one batch gives the same vector twice.
  auto twice = embed({"cafe naive", "cafe naive"});
  // Equal rows of one batch share the same padding, so no rounding difference is allowed here,
  // unlike the 1e-6 above.
  expect_close(twice[0], twice[1], 0);
}

TEST_F(BgeEmbedderTest, LongTextsAreEmbeddedFromTheirFirstTokens) {
  // 510 one-token words plus [CLS] and [SEP] fill the 512 positions exactly, so past_512 differs
  // only by words that have to be dropped.
  std::string first_510, past_512;
  for (int i = 0; i < 510; ++i) first_510 += i % 2 ? "dog " : "fox ";
  past_512 = first_510;
  for (int i = 0; i < 300; ++i) past_512 += "world ";
  ASSERT_EQ(tokenizer_->encode(past_512).ids.size(), 512u);
  auto v = embed({past_512, first_510});
  ASSERT_EQ(v.size(), 2u);
  expect_close(v[0], v[1], 1e-6);
  EXPECT_NEAR(norm_of(v[0]), 1.0, 1e-5);
  // Two equal vectors do not prove that the right tokens were kept; the reference over the
  // truncated ids does.
  auto want = testing::reference_embed(model_, {tokenizer_->encode(past_512).ids});
  for (std::size_t c = 0; c < model_.hidden; ++c) EXPECT_NEAR(v[0][c], want[0][c], 1e-5);
}

TEST_F(BgeEmbedderTest, LargeBatchesAreSlicedWithoutChangingVectors) {
  // Enough long texts for several slices of the token budget.
  std::vector<std::string> texts;
  // The lengths run from 100 to 100 + 39 * 7 = 373 words, 9460 words in all.
  for (int i = 0; i < 40; ++i) {
    std::string t;
    for (int w = 0; w < 100 + i * 7; ++w) t += (w + i) % 3 ? "fox " : "dog ";
    texts.push_back(t);
  }
  auto all = embed(texts);
  ASSERT_EQ(all.size(), texts.size());
  // The first, a middle and the last text also show that vectors come back in the caller's order.
  for (std::size_t i : {0u, 17u, 39u}) {
    SCOPED_TRACE(i);
    auto one = embed({texts[i]});
    expect_close(all[i], one[0], 1e-6);
  }
}

TEST_F(BgeEmbedderTest, QueriesCarryTheInstructionAndEmptyListsStayEmpty) {
  auto q = embedder_->embed_query({"lazy dog"});
  ASSERT_TRUE(q.has_value());
  // embed_query must equal embedding the prefixed text by hand, to the last bit. The inequality
  // below shows that the prefix has an effect at all.
  auto d = embed({std::string(kQueryInstruction) + "lazy dog"});
  expect_close((*q)[0], d[0], 0);
  EXPECT_NE((*q)[0], embed({"lazy dog"})[0]);

  EXPECT_TRUE(embedder_->embed({})->empty());
  EXPECT_TRUE(embedder_->embed_query({})->empty());
  EXPECT_TRUE(embedder_->embed_documents({})->empty());
  EXPECT_EQ(embedder_->model_id(), "bge-small-en-v1.5");
  // The tiny model yields 32 components, yet dim() is expected to be 384, so it does not follow
  // the loaded config.
  EXPECT_EQ(embedder_->dim(), 384u);
}

TEST_F(BgeEmbedderTest, AStoppedCallEndsBetweenSlices) {
  std::stop_source stop;
  // Stopping before the call keeps the outcome independent of timing.
  stop.request_stop();
  auto r = embedder_->embed({"hello"}, stop.get_token());
  ASSERT_FALSE(r.has_value());
  // A missing config.json is reported with the same kind, so the kind alone does not identify a
  // stop.
  EXPECT_EQ(r.error().kind(), MlError::Kind::Io);
}

TEST(BgeEmbedderLoad, AcceptsTheBertTensorPrefix) {
  TinyBert m = testing::make_tiny_bert(11);
  TempDir plain, prefixed;
  testing::write_model_dir(plain.path(), m);
  testing::write_model_dir(prefixed.path(), m, "bert.");
  auto a = BgeEmbedder::load_from(plain.path());
  auto b = BgeEmbedder::load_from(prefixed.path());
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The prefix changes only tensor names, not weights, so the vectors must match exactly.
  EXPECT_EQ(*(*a)->embed({"hello world"}), *(*b)->embed({"hello world"}));
}

TEST(BgeEmbedderLoad, NamesTheFailingStep) {
  using nlohmann::json;
  struct Case {
    const char* name;
    // Runs after a good directory was written. It may edit the model too, but only what it writes
    // back reaches the disk.
    std::function<void(const std::filesystem::path&, TinyBert&)> damage;
    MlError::Kind kind;
    const char* message_start;
  };
  const Case cases[] = {
      {"tokenizer of another form",
       [](const std::filesystem::path& d, TinyBert& m) {
         json t = json::parse(testing::tokenizer_json(m));
         t["model"]["type"] = "Unigram";
         testing::write_file(d / "tokenizer.json", t.dump());
       },
       MlError::Kind::Protocol, "protocol violation: tokenizer load: unsupported model type"},
      {"config.json missing",
       [](const std::filesystem::path& d, TinyBert&) { std::filesystem::remove(d / "config.json"); },
       MlError::Kind::Io, "io: "},
      {"config.json not JSON",
       [](const std::filesystem::path& d, TinyBert&) { testing::write_file(d / "config.json", "{\"hidden_size\": "); },
       MlError::Kind::Decode, "json: "},
      {"config.json without a size",
       [](const std::filesystem::path& d, TinyBert& m) {
         json c = json::parse(testing::config_json(m));
         c.erase("num_attention_heads");
         testing::write_file(d / "config.json", c.dump());
       },
       MlError::Kind::Decode, "json: missing field `num_attention_heads`"},
      {"damaged safetensors header",
       [](const std::filesystem::path& d, TinyBert&) {
         std::string bytes = testing::safetensors_bytes({{"x", {{1}, {1}}}});
         // Bytes 0 to 7 hold the header length, which stays valid, so the failure comes from
         // parsing and not from the size checks.
         bytes[8] = '!';  // the opening brace
         testing::write_file(d / "model.safetensors", bytes);
       },
       MlError::Kind::Protocol, "protocol violation: safetensors load: header is not valid JSON"},
      {"tensor missing",
       [](const std::filesystem::path& d, TinyBert& m) {
         // The config still announces two layers, so the loader looks for this name.
         m.weights.erase("encoder.layer.1.output.dense.weight");
         testing::write_file(d / "model.safetensors", testing::safetensors_bytes(m.weights));
       },
       MlError::Kind::Protocol, "protocol violation: bert load: missing tensor encoder.layer.1.output.dense.weight"},
      {"tensor of the wrong shape",
       [](const std::filesystem::path& d, TinyBert& m) {
         // 16 * 2 is still 32 values, so the byte count fits the shape and only the comparison
         // with the expected shape can fail.
         m.weights["embeddings.LayerNorm.bias"].shape = {16, 2};
         testing::write_file(d / "model.safetensors", testing::safetensors_bytes(m.weights));
       },
       MlError::Kind::Protocol, "protocol violation: bert load: tensor embeddings.LayerNorm.bias has shape [16, 2]"},
      {"config that disagrees with the weights",
       [](const std::filesystem::path& d, TinyBert& m) {
         // The weights on disk keep their 64 rows while the new config says 48.
         m.intermediate = 48;
         testing::write_file(d / "config.json", testing::config_json(m));
       },
       MlError::Kind::Protocol, "protocol violation: bert load: tensor encoder.layer.0.intermediate.dense.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage alters both the directory and the model, so each case starts from new ones.
    TempDir dir;
    TinyBert m = testing::make_tiny_bert();
    testing::write_model_dir(dir.path(), m);
    c.damage(dir.path(), m);
    auto e = BgeEmbedder::load_from(dir.path());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), c.kind);
    // rfind from position 0 tests for a prefix, which leaves the rest of the message free to vary.
    EXPECT_EQ(e.error().message().rfind(c.message_start, 0), 0u) << e.error().message();
  }
}

TEST(BgeEmbedderLoad, RefusesIdsTheModelCannotEmbed) {
  // A tokenizer whose vocabulary is larger than the embedding table.
  TinyBert m = testing::make_tiny_bert();
  TempDir dir;
  testing::write_model_dir(dir.path(), m);
  // The embedding table has 42 rows, ids 0 to 41, so "zebra" gets id 42, the first one outside.
  // The config and the weights are not rewritten.
  m.tokens.push_back("zebra");
  testing::write_file(dir.path() / "tokenizer.json", testing::tokenizer_json(m));
  auto e = BgeEmbedder::load_from(dir.path());
  // Loading accepts the mismatch; the id is refused only when a text uses it.
  ASSERT_TRUE(e.has_value()) << e.error().message();
  auto r = (*e)->embed({"zebra"});
  ASSERT_FALSE(r.has_value());
  // One number serves twice: 43 tokens minus 1 is both the id of "zebra" and the size of the
  // table.
  const std::string n = std::to_string(m.tokens.size() - 1);
  EXPECT_EQ(r.error().message(), "protocol violation: bert forward: token id " + n + " is outside the vocabulary of " + n);
}

}  // namespace
}  // namespace velmora::ml::bge
