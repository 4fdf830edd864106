/*
 * Builds a tokenizer from the JSON of a tiny BERT fixture and checks the ids it gives for text,
 * then checks which changes to that JSON are followed and which are refused. Before each test the
 * fixture makes the model and parses its JSON. A test then encodes with that tokenizer, or edits a
 * parsed copy of the JSON and builds a second one from it. Expected ids are looked up by token
 * text in the fixture's own tokenizer, so an edited tokenizer is compared against the unedited
 * vocabulary.
 */
#include "velmora_ml/bge/tokenizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bge_fixture.hpp"

namespace velmora::ml::bge {
namespace {

using testing::make_tiny_bert;
using testing::tokenizer_json;

class TokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = make_tiny_bert();
    auto tok = Tokenizer::from_json(tokenizer_json(model_));
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the bodies can
    // dereference tok_ without a check.
    ASSERT_TRUE(tok.has_value()) << tok.error();
    tok_.emplace(std::move(*tok));
  }

  // Looks up each token in the unedited vocabulary. A missing token is reported by its text and
  // stored as -1, so the list keeps its length and the caller's comparison still runs.
  std::vector<std::int32_t> ids(std::initializer_list<const char*> tokens) const {
    std::vector<std::int32_t> out;
    for (const char* t : tokens) {
      auto id = tok_->token_id(t);
      EXPECT_TRUE(id.has_value()) << t;
      out.push_back(id.value_or(-1));
    }
    return out;
  }

  testing::TinyBert model_;
  // Empty until SetUp has parsed the JSON, since a tokenizer is only had from a parse that
  // succeeded.
  std::optional<Tokenizer> tok_;
};

TEST_F(TokenizerTest, EncodesTheBertWay) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::int32_t> want;
  };
  const std::string hundred_a(100, 'a');
  // A word of 100 letters is still split: "a", then 99 times "##a", which makes 102 ids with the
  // two special tokens. The last table row adds one letter and the whole word becomes a single
  // [UNK].
  std::vector<std::int32_t> hundred = ids({"[CLS]", "a"});
  hundred.insert(hundred.end(), 99, *tok_->token_id("##a"));
  hundred.push_back(*tok_->token_id("[SEP]"));
  // A word is matched as a whole or not at all: "jumpz" starts with the known piece "jump", but
  // nothing matches the "z", so it gives one [UNK] and not "jump" plus [UNK]. In "$5" the symbol
  // splits off first, so only the "5" is unknown.
  const Case cases[] = {
      {"punctuation splits words", "Hello, World!", ids({"[CLS]", "hello", ",", "world", "!", "[SEP]"})},
      {"sub-words", "The quick brown fox jumps over the lazy dog.",
       ids({"[CLS]", "the", "quick", "brown", "fox", "jump", "##s", "over", "the", "lazy", "dog", ".", "[SEP]"})},
      {"accents stripped and lower-cased", "Café NAÏVE", ids({"[CLS]", "cafe", "naive", "[SEP]"})},
      {"dotted capital I", "İstanbul", ids({"[CLS]", "istanbul", "[SEP]"})},
      {"longest match first", "unable running jumped?",
       ids({"[CLS]", "un", "##able", "run", "##ning", "jump", "##ed", "?", "[SEP]"})},
      {"unmatched stretch makes the word unknown", "xyz jumpz", ids({"[CLS]", "[UNK]", "[UNK]", "[SEP]"})},
      {"ideographs stand alone", "中文", ids({"[CLS]", "中", "文", "[SEP]"})},
      {"white space of every kind", "hello\tworld\u00A0the\u3000dog\n", ids({"[CLS]", "hello", "world", "the", "dog", "[SEP]"})},
      {"control characters vanish", "hel\x01lo wor\u200Bld", ids({"[CLS]", "hello", "world", "[SEP]"})},
      {"malformed UTF-8 vanishes", "the\xC3 dog\xFF", ids({"[CLS]", "the", "dog", "[SEP]"})},
      {"ASCII symbols are punctuation", "$5", ids({"[CLS]", "$", "[UNK]", "[SEP]"})},
      {"special token in the text", "hello [SEP] world", ids({"[CLS]", "hello", "[SEP]", "world", "[SEP]"})},
      {"empty text", "", ids({"[CLS]", "[SEP]"})},
      {"word at the length limit", hundred_a, hundred},
      {"word past the length limit", hundred_a + "a", ids({"[CLS]", "[UNK]", "[SEP]"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoding e = tok_->encode(c.text);
    EXPECT_EQ(e.ids, c.want);
    // One zero per id, the special tokens included.
    EXPECT_EQ(e.type_ids, std::vector<std::int32_t>(c.want.size(), 0));
  }
}

TEST_F(TokenizerTest, TruncatesFromTheRightKeepingTheSpecialTokens) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "the ";
  Encoding e = tok_->encode(text);
  // The default limit of 512 counts [CLS] and [SEP], so 510 of the 600 words stay.
  ASSERT_EQ(e.ids.size(), 512u);
  EXPECT_EQ(e.ids.front(), *tok_->token_id("[CLS]"));
  EXPECT_EQ(e.ids.back(), *tok_->token_id("[SEP]"));
  EXPECT_EQ(std::count(e.ids.begin(), e.ids.end(), *tok_->token_id("the")), 510);

  // A word split into pieces is cut between its pieces.
  EXPECT_EQ(tok_->encode("jumps jumps", 4).ids, ids({"[CLS]", "jump", "##s", "[SEP]"}));
  // A limit of 3 leaves one place between the special tokens, so "jump" stays and its "##s" is
  // dropped.
  EXPECT_EQ(tok_->encode("jumps jumps", 3).ids, ids({"[CLS]", "jump", "[SEP]"}));
}

TEST_F(TokenizerTest, FollowsTheNormaliserSwitchesOfTheFile) {
  auto doc = nlohmann::json::parse(tokenizer_json(model_));
  // Lower-casing stays on, so "Cafe" still matches "cafe", while "Café" keeps its accent and
  // becomes unknown.
  doc["normalizer"]["strip_accents"] = false;
  auto keep_accents = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(keep_accents.has_value()) << keep_accents.error();
  EXPECT_EQ(keep_accents->encode("Cafe Café").ids, ids({"[CLS]", "cafe", "[UNK]", "[SEP]"}));

  // The document still carries the first edit, so the accent switch is set to null before
  // lower-casing is turned off.
  doc["normalizer"]["strip_accents"] = nullptr;
  doc["normalizer"]["lowercase"] = false;
  auto cased = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(cased.has_value()) << cased.error();
  EXPECT_EQ(cased->encode("the The").ids, ids({"[CLS]", "the", "[UNK]", "[SEP]"}));
}

TEST_F(TokenizerTest, AcceptsTheOlderBertProcessingTemplate) {
  auto doc = nlohmann::json::parse(tokenizer_json(model_));
  // The outer list of name and value pairs becomes a JSON object, while {"[SEP]", 3} becomes an
  // array of a token and its id.
  doc["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
  auto tok = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error();
  EXPECT_EQ(tok->encode("hello").ids, ids({"[CLS]", "hello", "[SEP]"}));
}

TEST_F(TokenizerTest, RefusesOtherTokenizerForms) {
  using nlohmann::json;
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* error_part;
  };
  const Case cases[] = {
      {"BPE model", [](json& d) { d["model"]["type"] = "BPE"; }, "unsupported model type \"BPE\""},
      {"other normaliser", [](json& d) { d["normalizer"] = {{"type", "Lowercase"}}; }, "unsupported normalizer"},
      {"no normaliser", [](json& d) { d["normalizer"] = nullptr; }, "unsupported normalizer"},
      {"other pre-tokenizer", [](json& d) { d["pre_tokenizer"] = {{"type", "Whitespace"}}; }, "unsupported pre_tokenizer"},
      {"other template", [](json& d) { d["post_processor"] = {{"type", "RobertaProcessing"}}; }, "unsupported post_processor"},
      {"no template", [](json& d) { d["post_processor"] = nullptr; }, "unsupported post_processor"},
      {"template without the text", [](json& d) { d["post_processor"]["single"].erase(1); }, "exactly once"},
      {"undefined special token", [](json& d) { d["post_processor"]["special_tokens"].erase("[SEP]"); }, "[SEP] is not defined"},
      {"unknown token outside the vocabulary", [](json& d) { d["model"]["unk_token"] = "[NOPE]"; }, "[NOPE]"},
      {"empty vocabulary", [](json& d) { d["model"]["vocab"] = json::object(); }, "vocab"},
      {"negative id", [](json& d) { d["model"]["vocab"]["the"] = -1; }, "invalid id"},
      {"flag of the wrong type", [](json& d) { d["normalizer"]["lowercase"] = "yes"; }, "lowercase is not a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh for each case, so that one case's change does not carry over into the next.
    json doc = json::parse(tokenizer_json(model_));
    c.change(doc);
    auto tok = Tokenizer::from_json(doc.dump());
    ASSERT_FALSE(tok.has_value());
    EXPECT_NE(tok.error().find(c.error_part), std::string::npos) << tok.error();
  }
  // Text that does not parse and a path that does not exist must come back as results without a
  // value.
  EXPECT_FALSE(Tokenizer::from_json("{not json").has_value());
  EXPECT_FALSE(Tokenizer::from_file("/nonexistent/tokenizer.json").has_value());
}

}  // namespace
}  // namespace velmora::ml::bge
