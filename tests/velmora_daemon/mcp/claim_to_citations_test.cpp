// claim_to_citations with a stub embedder: ranking, freshness of the side
// files, re-embedding and its errors, and the writes it makes.
#include "support/temp_dir.hpp"
#include "velmora_daemon/mcp/tools/claim_to_citations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>

#include "velmora_cite/embeddings.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/sha256.hpp"
#include "velmora_daemon/mcp/router.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// What the stub embeds and what it was asked; shared by every embedder the
// loader hands out, as the real loader builds one per call.
struct StubState {
  std::string model = "stub-model";
  std::map<std::string, std::vector<float>> vectors;  // by exact text
  // At right angles to the claim's {1, 0, 0}, so a text with no vector of its own scores 0.
  std::vector<float> fallback{0, 0, 1};
  std::map<std::string, std::string> failures;  // text -> error detail
  std::vector<std::string> empty_for;           // texts answered with no vector
  // In call order, the claim's text included; tests clear it to see what one call embeds.
  std::vector<std::string> calls;
  std::function<void(const std::string&)> on_embed;  // runs inside embed
};

class StubEmbedder final : public ml::Embedder {
 public:
  explicit StubEmbedder(std::shared_ptr<StubState> s) : s_(std::move(s)) {}
  // Logs the text first, then runs the hook, then looks for a failure, an empty answer or a
  // vector. A refused text therefore still shows in calls, and the hook runs before any result
  // goes back to the tool.
  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token) override {
    std::vector<ml::Embedding> out;
    for (const auto& t : texts) {
      s_->calls.push_back(t);
      if (s_->on_embed) s_->on_embed(t);
      if (auto f = s_->failures.find(t); f != s_->failures.end()) return std::unexpected(ml::MlError::protocol(f->second));
      // Returns what has been gathered so far, which is no vector at all when the text was sent
      // alone.
      if (std::find(s_->empty_for.begin(), s_->empty_for.end(), t) != s_->empty_for.end()) return out;
      auto v = s_->vectors.find(t);
      out.push_back(v == s_->vectors.end() ? s_->fallback : v->second);
    }
    return out;
  }
  // Matches the three-number vectors the tests use, so a side file holds 8 + 4 * 3 = 20 bytes.
  std::size_t dim() const override { return 3; }
  std::string model_id() const override { return s_->model; }

 private:
  std::shared_ptr<StubState> s_;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The claim embeds to {1, 0, 0}, so an entry's dot product with it is simply the entry's first
// component. The tests choose scores by setting that number.
class ClaimToCitationsTest : public ::testing::Test {
 protected:
  ClaimToCitationsTest() {
    EXPECT_TRUE(cite::open_library(root_));
    stub_->vectors["the claim"] = {1, 0, 0};
  }

  // An entry whose text embeds to `vec` (its title, one author, no summary).
  void add_entry(const std::string& key, const std::string& title, std::vector<float> vec) {
    cite::Entry e;
    e.key = key;
    e.metadata.title = title;
    e.metadata.authors = {"Doe, Jane"};
    ASSERT_TRUE(cite::write_entry(root_, e));
    // Registered under the exact text the tool will build. If text_of and the tool differed by one
    // space, the stub would fall back to its default vector and the score would be 0. The entry
    // has no embedding record yet, so the first ranking embeds it.
    stub_->vectors[text_of(title)] = std::move(vec);
  }
  // The title, the author and the summary joined by spaces. With no summary the trailing space
  // stays, as in "First Doe, Jane ", and it counts towards the digest.
  static std::string text_of(const std::string& title, const std::string& body = "") {
    return title + " Doe, Jane " + body;
  }

  // The loader builds a new embedder for each call, but all of them share stub_, so changes made
  // between calls take effect and the log covers every call.
  ToolOutcome rank(std::optional<std::uint64_t> k = std::nullopt, std::optional<std::string> project = std::nullopt,
                   std::string claim = "the claim") {
    auto state = stub_;
    EmbedderLoader load = [state]() -> std::expected<std::unique_ptr<ml::Embedder>, ml::MlError> {
      return std::make_unique<StubEmbedder>(state);
    };
    return run_claim_to_citations(root_, ClaimToCitationsArgs{std::move(claim), std::move(project), k}, load);
  }
  json ranked(std::optional<std::uint64_t> k = std::nullopt, std::optional<std::string> project = std::nullopt) {
    auto r = rank(k, std::move(project));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? json::parse(r->text) : json();
  }
  std::vector<std::string> keys_of(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["citekey"]);
    return out;
  }
  cite::Entry entry(const std::string& key) {
    auto e = cite::read_entry(root_, key);
    EXPECT_TRUE(e);
    return e ? *e : cite::Entry{};
  }
  // Builds the path by hand, so a test also checks where the tool puts the file.
  std::filesystem::path side_file(const std::string& key) { return root_ / "embeddings" / (key + ".bin"); }
  // Embed calls other than the claim's.
  std::size_t reembeds() {
    // Adds 1 for each comparison that is true.
    std::size_t n = 0;
    for (const auto& c : stub_->calls) n += c != "the claim";
    return n;
  }

  test_support::TempDir dir_{"c2c"};
  std::filesystem::path root_ = dir_ / "library";
  std::shared_ptr<StubState> stub_ = std::make_shared<StubState>();
};

TEST(ClaimToCitationsRules, KClampSummaryBodyAndFreshness) {
  // An absent k means 5; any other value is clamped to 1 through 20, so 0 becomes 1 and 21 becomes
  // 20.
  const std::pair<std::optional<std::uint64_t>, std::size_t> ks[] = {
      {std::nullopt, 5}, {0, 1}, {1, 1}, {7, 7}, {20, 20}, {21, 20}, {50, 20}};
  for (const auto& [k, want] : ks) {
    SCOPED_TRACE(k ? std::to_string(*k) : "absent");
    EXPECT_EQ(effective_k(k), want);
  }
  // Front matter needs an exact "---" line at the very start and ends at the first closing line,
  // so later "---" lines stay in the body. If it is never closed the body is empty, and an opening
  // with a trailing space doesn't count as front matter at all.
  const std::pair<std::string, std::string> bodies[] = {
      {"---\ntitle: x\n---\nThe body.\n", "The body.\n"},
      {"---\nno closing line\n", ""},
      {"---\n---\nafter an empty front matter", ""},  // the closing "\n---\n" must start after the opening
      {"---\na\n---\nfirst\n---\nsecond", "first\n---\nsecond"},
      {"plain text\n---\nnot front matter", "plain text\n---\nnot front matter"},
      {"--- \nx", "--- \nx"},
      {"", ""},
  };
  for (const auto& [text, body] : bodies) {
    SCOPED_TRACE(text);
    EXPECT_EQ(summary_body(text), body);
  }
  cite::Embeddings rec{3, "d", "m", 0};
  EXPECT_TRUE(embedding_fresh(rec, "d", "m"));  // the dimension is not looked at
  EXPECT_FALSE(embedding_fresh(rec, "e", "m"));
  EXPECT_FALSE(embedding_fresh(rec, "d", "n"));
  // Version 0 means the entry was never embedded, so it is stale even when the digest and model
  // match.
  rec.version = 0;
  EXPECT_FALSE(embedding_fresh(rec, "d", "m"));
}

TEST_F(ClaimToCitationsTest, EmptyLibraryAnswersAnEmptyArrayAfterEmbeddingTheClaim) {
  auto r = rank();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "[]");
  // The claim is embedded even though there is nothing to rank.
  EXPECT_EQ(stub_->calls, std::vector<std::string>{"the claim"});
}

TEST_F(ClaimToCitationsTest, RanksHighestFirstTiesInKeyOrderAndWritesExactRows) {
  // Both ties score 0.5, since the claim's second component is 0 and cancels the 1 here. b-tie is
  // added first, so the expected order can only come from the keys.
  add_entry("b-tie", "Tie Two", {0.5f, 1, 0});
  add_entry("a-tie", "Tie One", {0.5f, 0, 0});
  add_entry("c-top", "Top", {0.9f, 0, 0});
  add_entry("d-low", "Low", {0.1f, 0, 0});
  add_entry("e-neg", "Negative", {-1, 0, 0});
  json rows = ranked();
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"c-top", "a-tie", "b-tie", "d-low", "e-neg"}));
  // 0.1f widened to double prints as 0.10000000149011612; the exact text shows that the score is a
  // float sent out without rounding.
  EXPECT_EQ(rows[3].dump(),
            R"({"citekey":"d-low","explained_by":["embedding_similarity"],"model_version":"stub-model",)"
            R"("score":0.10000000149011612,"supporting_span":"Low"})");

  EXPECT_EQ(keys_of(ranked(2)), (std::vector<std::string>{"c-top", "a-tie"}));
  EXPECT_EQ(ranked(0).size(), 1u);
  for (int i = 0; i < 30; ++i) add_entry("z" + std::to_string(100 + i), "More " + std::to_string(i), {0, 0, 0});
  // There are 35 entries by now, so the 20 rows come from the clamp and not from a lack of
  // entries.
  EXPECT_EQ(ranked(50).size(), 20u);
  json big = ranked(20);
  EXPECT_EQ(big[0]["citekey"], "c-top");
  // Thirty zero scores after the positive ones keep key order (the merge path).
  EXPECT_EQ(big[4]["citekey"], "z100");
  // The four positive scores fill indexes 0 to 3, so index 4 is z100 and index 19 is z115. The
  // negative score falls behind all the zeros and is cut off.
  EXPECT_EQ(big[19]["citekey"], "z115");
}

TEST_F(ClaimToCitationsTest, NonFiniteScoresAreNullAndNeverBreakTheOrder) {
  add_entry("a", "Alpha", {0.2f, 0, 0});
  add_entry("b", "Bravo", {kNaN, 0, 0});
  add_entry("c", "Charlie", {0.7f, 0, 0});
  add_entry("d", "Delta", {kInf, 0, 0});
  add_entry("e", "Echo", {0.4f, 0, 0});
  json rows = ranked(20);
  ASSERT_EQ(rows.size(), 5u);
  // Sorted copies are compared first, so this checks only that no entry was lost or repeated,
  // whatever the order.
  std::vector<std::string> keys = keys_of(rows);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dump());
    // JSON has no way to write NaN or infinity, so both come out as null while their rows stay in
    // the answer.
    if (r["citekey"] == "b" || r["citekey"] == "d") EXPECT_TRUE(r["score"].is_null());
    else EXPECT_TRUE(r["score"].is_number());
  }
  // A NaN is equal to everything, so nothing moves past it; infinity still
  // moves ahead of the finite scores after the NaN.
  EXPECT_EQ(keys_of(rows)[0], "a");
  EXPECT_EQ(keys_of(rows)[1], "b");
  // The scores in key order are 0.2, NaN, 0.7, infinity, 0.4. Infinity passes 0.7 but stops at the
  // NaN, so it lands third, and a keeps its first place with only 0.2.
  EXPECT_EQ(rows[2]["citekey"], "d");
}

TEST_F(ClaimToCitationsTest, StaleEntriesAreReembeddedOnceAndFreshOnesLeftAlone) {
  add_entry("k1", "First", {1, 0, 0});
  add_entry("k2", "Second", {0, 1, 0});
  ASSERT_TRUE(ranked().is_array());
  EXPECT_EQ(reembeds(), 2u);
  for (const auto& [key, title] : {std::pair{"k1", "First"}, std::pair{"k2", "Second"}}) {
    SCOPED_TRACE(key);
    const std::string bytes = slurp(side_file(key));
    // An 8-byte header that starts with VLEM, then three 4-byte floats.
    EXPECT_EQ(bytes.size(), 8u + 4 * 3);
    EXPECT_EQ(bytes.substr(0, 4), "VLEM");
    EXPECT_EQ(entry(key).embeddings, (cite::Embeddings{1, common::sha256_hex(text_of(title)), "stub-model", 3}));
  }

  // Same text, same model: nothing is embedded or rewritten.
  const std::string entry_before = slurp(root_ / "entries" / "k1.toml");
  // Comparing bytes alone would miss a rewrite with the same content; the time shows that the file
  // was not touched.
  const auto side_time = std::filesystem::last_write_time(side_file("k1"));
  stub_->calls.clear();
  ASSERT_TRUE(ranked().is_array());
  EXPECT_EQ(reembeds(), 0u);
  EXPECT_EQ(slurp(root_ / "entries" / "k1.toml"), entry_before);
  EXPECT_EQ(std::filesystem::last_write_time(side_file("k1")), side_time);

  // A new title, a summary body, then another model each make it stale.
  cite::Entry e = entry("k1");
  e.metadata.title = "First, revised";
  ASSERT_TRUE(cite::write_entry(root_, e));
  stub_->calls.clear();
  ASSERT_TRUE(ranked().is_array());
  // k2 is absent from the list: only the entry whose text changed is embedded again.
  EXPECT_EQ(stub_->calls, (std::vector<std::string>{"the claim", text_of("First, revised")}));
  EXPECT_EQ(entry("k1").embeddings.version, 2u);

  const auto project = dir_ / "project";
  std::filesystem::create_directories(project / "summaries");
  // The tool drops the front matter and trims the spaces round the body, so the text embedded for
  // k2 ends in "Key findings.".
  std::ofstream(project / "summaries" / "k2.md") << "---\nsource: notes\n---\n  Key findings.  \n";
  // Unclosed front matter gives an empty body, so k1's text and digest stay the same and it isn't
  // embedded again.
  std::ofstream(project / "summaries" / "k1.md") << "---\nunclosed front matter\n";
  stub_->calls.clear();
  ASSERT_TRUE(ranked(std::nullopt, project.string()).is_array());
  EXPECT_EQ(stub_->calls, (std::vector<std::string>{"the claim", text_of("Second", "Key findings.")}));
  EXPECT_EQ(entry("k2").embeddings.version, 2u);

  stub_->model = "other-model";
  stub_->calls.clear();
  json rows = ranked(std::nullopt, project.string());
  EXPECT_EQ(reembeds(), 2u);
  EXPECT_EQ(rows[0]["model_version"], "other-model");
  // One step for each embedding: the first text, the revised title, then the new model.
  EXPECT_EQ(entry("k1").embeddings.version, 3u);
  EXPECT_EQ(entry("k1").embeddings.model_name, "other-model");
}

// Names Windows reserves, control characters and the empty key (the file
// ".toml") are plain file names here: each entry is embedded, written back
// and ranked instead of failing the call.
TEST_F(ClaimToCitationsTest, KeysThatAreOrdinaryFileNamesHereAreRankedAndWritten) {
  const std::vector<std::string> keys = {"", "aux", "con", "nul.tar", "tab\tkey", "bell\x07"};
  const auto title = [](std::size_t i) { return "Title " + std::to_string(i); };
  // Scores fall from 0.9 to 0.4 in list order, so the expected result is the list itself. Key
  // order would differ, as "bell" sorts before "con".
  for (std::size_t i = 0; i < keys.size(); ++i) add_entry(keys[i], title(i), {0.9f - 0.1f * i, 0, 0});
  // Asks for 20 because the default of 5 would drop the sixth key.
  json rows = ranked(20);
  EXPECT_EQ(keys_of(rows), keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(slurp(side_file(keys[i])).size(), 8u + 4 * 3);
    EXPECT_EQ(entry(keys[i]).embeddings, (cite::Embeddings{1, common::sha256_hex(text_of(title(i))), "stub-model", 3}));
  }
}

TEST_F(ClaimToCitationsTest, FreshRecordWithABadSideFileDropsTheEntryWithoutReembedding) {
  add_entry("a", "Kept", {0.5f, 0, 0});
  add_entry("b", "Deleted", {0.6f, 0, 0});
  add_entry("c", "Truncated", {0.7f, 0, 0});
  add_entry("d", "Other length", {0.8f, 0, 0});
  add_entry("e", "Bad magic", {0.9f, 0, 0});
  // The first ranking writes the records and side files that are then damaged one by one; the
  // records still match, so the tool sees each entry as fresh.
  ASSERT_EQ(ranked().size(), 5u);
  std::filesystem::remove(side_file("b"));
  // Four bytes is shorter than the 8-byte header.
  std::filesystem::resize_file(side_file("c"), 4);
  // A well-formed file, but with two numbers where the claim has three.
  ASSERT_TRUE(cite::write_embedding(side_file("d"), std::vector<float>{0.8f, 0}));
  std::string bad = slurp(side_file("e"));
  bad[0] = 'X';
  // Only the first byte differs and the length is unchanged, so the magic alone makes this file
  // unusable.
  std::ofstream(side_file("e"), std::ios::binary | std::ios::trunc) << bad;

  // The second round shows that the first neither repaired the files nor marked the entries as
  // stale.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    stub_->calls.clear();
    // a has the lowest score of the five, so any other entry that was still ranked would appear
    // ahead of it.
    EXPECT_EQ(keys_of(ranked()), std::vector<std::string>{"a"});
    EXPECT_EQ(reembeds(), 0u);
  }
}

TEST_F(ClaimToCitationsTest, EmbedderFailuresAnswerTheirKinds) {
  add_entry("k", "Entry", {1, 0, 0});
  {
    EmbedderLoader fail = []() -> std::expected<std::unique_ptr<ml::Embedder>, ml::MlError> {
      return std::unexpected(ml::MlError::protocol("no model"));
    };
    auto r = run_claim_to_citations(root_, ClaimToCitationsArgs{"x", std::nullopt, std::nullopt}, fail);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kind_error(-32603, "bge load: protocol violation: no model", "embedder_load_failure"));
  }
  // Failures on the claim have kinds of their own, while a failure on an entry ends the whole call
  // as cite_internal and names the entry's key.
  const struct {
    std::string name;
    std::function<void(StubState&)> setup;
    McpError error;
  } cases[] = {
      {"claim fails", [](StubState& s) { s.failures["the claim"] = "boom"; },
       kind_error(-32603, "embed claim: protocol violation: boom", "embed_failure")},
      {"claim empty", [](StubState& s) { s.empty_for = {"the claim"}; },
       kind_error(-32603, "embedder returned 0 vectors for claim", "embed_empty")},
      {"entry fails", [](StubState& s) { s.failures[text_of("Entry")] = "bad text"; },
       kind_error(-32603, "audit failed: embedder could not verify k: protocol violation: bad text", "cite_internal")},
      {"entry empty", [](StubState& s) { s.empty_for = {text_of("Entry")}; },
       kind_error(-32603, "audit failed: embedder could not verify k: embed returned 0 vectors", "cite_internal")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub is shared by all the cases, so what one case set must not reach the next.
    stub_->failures.clear();
    stub_->empty_for.clear();
    c.setup(*stub_);
    auto r = rank();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A failed call leaves no record behind, so the entry is still stale and the next case embeds
    // it again.
    EXPECT_EQ(entry("k").embeddings.version, 0u);
  }
}

TEST_F(ClaimToCitationsTest, APdfLinkedWhileTheEntryIsEmbeddedIsKept) {
  add_entry("k", "Entry", {1, 0, 0});
  // Stands in for cite_add linking a PDF between this call's read and write.
  stub_->on_embed = [this](const std::string& text) {
    // The hook also runs for the claim, which is embedded before the entry; the write belongs only
    // to the moment the entry's own text is embedded.
    if (text != text_of("Entry")) return;
    cite::Entry e = entry("k");
    e.pdf = cite::Pdf{true, std::filesystem::path("pdfs") / "k.pdf", std::string(64, 'a'), 10,
                      cite::AcquiredFrom::DoiDownload};
    ASSERT_TRUE(cite::write_entry(root_, e));
  };
  ASSERT_EQ(ranked().size(), 1u);
  cite::Entry e = entry("k");
  // Both changes survive only if the tool adds its record to the entry as it stands on disk at
  // write time. Writing back the copy it read before embedding would erase the PDF.
  EXPECT_TRUE(e.pdf.present);
  EXPECT_EQ(e.embeddings.version, 1u);
}

TEST_F(ClaimToCitationsTest, ToolUsesTheFakeEmbedderWhenAsked) {
  const char* old = std::getenv("VELMORA_FAKE_EMBEDDER");
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("VELMORA_FAKE_EMBEDDER", "1", 1);
  // The vector doesn't matter, since this call goes through the route and never uses the stub.
  add_entry("k", "Entry", {});
  auto server = make_mcp_server(root_, {});
  auto runtime = std::make_shared<cite::CiteRuntime>();
  runtime->library_root = root_;
  server->cite = runtime;
  CallContext ctx{server, RequestContext{1, {}, nullptr}, "claim_to_citations",
                  ToolArguments{json{{"claim_text", "Entry"}, {"k", 3}}, {}}, false};
  auto r = call_tool_route(ctx);
  // Restored before the first assertion, so a failure can't leave the variable changed for later
  // tests.
  if (saved) ::setenv("VELMORA_FAKE_EMBEDDER", saved->c_str(), 1);
  else ::unsetenv("VELMORA_FAKE_EMBEDDER");
  ASSERT_TRUE(r) << r.error().message;
  json rows = json::parse(r->text);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["model_version"], "fake-embedder");
  // 8 + 4 * 384 = 1544 bytes: the file has the fake embedder's 384 numbers, not the stub's three.
  EXPECT_EQ(std::filesystem::file_size(side_file("k")), 8u + 4 * 384);
  EXPECT_EQ(entry("k").embeddings.dim, 384u);
}

}  // namespace
}  // namespace velmora::daemon::mcp
