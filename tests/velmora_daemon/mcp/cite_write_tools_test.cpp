// The tools that write the citation library, through their routes: what
// each answers, how its arguments decode. The operations themselves are
// tested in tests/velmora_cite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "velmora_cite/citation_ranking.hpp"
#include "velmora_cite/embeddings.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_text.hpp"
#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_cite/support.hpp"
#include "velmora_common/sha256.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_ml/fake_embedder.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// runtime_ is shared with the server, not copied into it, so a test can install a fetcher after
// the server is built and the next call will use it.
class CiteWriteTools : public ::testing::Test {
 protected:
  CiteWriteTools() {
    runtime_->library_root = library_;
    server_ = make_mcp_server({.library_root = library_, .cite = runtime_});
  }
  // Goes through the route with plain JSON, so decoding the arguments is part of what each test
  // checks.
  ToolOutcome call(const std::string& tool, json args) {
    CallContext ctx{server_, RequestContext{1, {}, nullptr}, tool, ToolArguments{std::move(args), {}}, false};
    return call_tool_route(ctx);
  }

  test_support::TempDir dir_{"cite-write-tools"};
  // Built from dir_, so it must stay declared after it; runtime_ and server_ take their root from
  // it in the constructor body.
  std::filesystem::path library_ = dir_ / "library";
  std::shared_ptr<cite::CiteRuntime> runtime_ = std::make_shared<cite::CiteRuntime>();
  std::shared_ptr<const McpServer> server_;
  cite::testing::EnvGuard env_;
};

TEST_F(CiteWriteTools, CiteAddAnswersTheNewStatusThenExisting) {
  test_support::LoopbackHttpServer crossref([](const test_support::HttpRequest& req) {
    // Only the lower-case bare DOI is answered, so a request in any other spelling would get a 404
    // and fail the test.
    if (req.path != "/works/10.1000/abc") return test_support::HttpReply{404, "{}", {}};
    return test_support::HttpReply{
        200,
        json{{"message",
              {{"title", {"Alpha"}},
               {"author", {{{"family", "Smith"}, {"given", "Jo"}}}},
               {"issued", {{"date-parts", {{2020}}}}}}}}
            .dump(),
        {}};
  });
  auto client = cite::make_fetcher_client("test@example.org", 10s);
  ASSERT_TRUE(client) << client.error();
  // No contact address: no Unpaywall request, so no PDF.
  runtime_->crossref_fetcher = std::make_shared<const cite::CrossrefFetcher>(
      crossref.base(), *client, 1ms, 0, [](std::chrono::milliseconds, std::stop_token) {});

  auto first = call("cite_add", {{"id", "10.1000/abc"}, {"id_type", "doi"}});
  ASSERT_TRUE(first) << first.error().message;
  const json added = json::parse(first->text);
  const std::string key = added["key"];
  EXPECT_EQ(first->text, json({{"audit_status", "verified"}, {"key", key}, {"pdf_acquired", false}}).dump());
  // Another spelling of the same DOI must lead to the same key, with a status of "existing" and no
  // PDF.
  auto again = call("cite_add", {{"id", "doi:10.1000/ABC"}, {"id_type", "doi"}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->text, json({{"audit_status", "existing"}, {"key", key}, {"pdf_acquired", false}}).dump());
}

TEST_F(CiteWriteTools, CiteAddRefusals) {
  // No fetcher is reached: the ISBN does not normalise.
  auto r = call("cite_add", {{"id", "12345"}, {"id_type", "isbn"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kind_error(-32603, "invalid ISBN: 12345", "cite_add_unresolved"));
  // Refused while decoding, before the number is looked at: hence -32602 without data instead of
  // the kind above.
  r = call("cite_add", {{"id", "12345"}, {"id_type", "ISBN"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_FALSE(r.error().data.has_value());
}

TEST_F(CiteWriteTools, ZoteroSyncDecodesItsDirection) {
  env_.set("VELMORA_ROOT", (dir_ / "root").string());
  env_.set("ZOTERO_API_KEY", "test-key");
  // The API key is set but the user ID is not, and half of the credentials is treated as missing.
  env_.unset("ZOTERO_USER_ID");
  auto r = call("cite_sync_zotero", {{"direction", "sideways"}});
  ASSERT_FALSE(r);
  // Had the bad direction been let through, the call would have reached the credentials check and
  // answered with the cite_internal kind seen below.
  EXPECT_EQ(r.error().code, -32602);
  // Null pulls, and the credentials are checked first.
  r = call("cite_sync_zotero", {{"direction", nullptr}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().data, json({{"kind", "cite_internal"}}));
  EXPECT_TRUE(r.error().message.starts_with("Zotero credentials missing.")) << r.error().message;
}

TEST_F(CiteWriteTools, ClaimToCitationsRowsWithTheFakeEmbedder) {
  env_.set("VELMORA_FAKE_EMBEDDER", "1");
  // Creates the library first, because the entries and side files below are written straight into
  // it.
  ASSERT_TRUE(cite::open_library(library_));
  ml::FakeEmbedder fake;
  const std::vector<float> claim = fake.embed({"the claim"})->front();
  // Two entries whose records are fresh, so their side files are scored as
  // written; one without a record, embedded by the call.
  auto put = [&](const std::string& key, const std::string& title, std::optional<std::vector<float>> side) {
    cite::Entry e;
    e.key = key;
    e.metadata.title = title;
    if (side) {
      // The record counts as fresh only if the digest matches the entry's text with an empty
      // summary and the model name is the one the tool uses. A mismatch would re-embed the entry
      // and overwrite the side file under test.
      e.embeddings = {1, common::sha256_hex(cite::entry_text(e, "")), "fake-embedder", 384};
      ASSERT_TRUE(cite::write_embedding(*cite::embedding_path(library_, key), *side));
    }
    ASSERT_TRUE(cite::write_entry(library_, e));
  };
  put("a", "Alpha", claim);
  put("b", "Bravo", std::vector<float>(384, std::numeric_limits<float>::quiet_NaN()));
  // With no side vector, the entry keeps its default record and no file, which is what makes the
  // call embed it.
  put("c", "Charlie", std::nullopt);

  auto r = call("claim_to_citations", {{"claim_text", "the claim"}, {"k", 3}});
  ASSERT_TRUE(r) << r.error().message;
  const json rows = json::parse(r->text);
  ASSERT_EQ(rows.size(), 3u);
  // The side file holds the claim's own vector, so the score is its dot product with itself,
  // widened to double as the JSON holds it.
  EXPECT_EQ(rows[0], (json{{"citekey", "a"},
                           {"explained_by", json::array({"embedding_similarity"})},
                           {"model_version", "fake-embedder"},
                           {"score", static_cast<double>(cite::dot_f32(claim, claim))},
                           {"supporting_span", "Alpha"}}));
  EXPECT_TRUE(rows[1]["score"].is_null());  // the widened score of a NaN
  // 8 bytes of header and 384 floats of 4 bytes each: 1544 bytes, which shows that the vector was
  // written out.
  EXPECT_EQ(std::filesystem::file_size(library_ / "embeddings" / "c.bin"), 8u + 4 * 384);
  // The entry's record must be written back as well as the side file; otherwise the next call
  // would embed it again.
  EXPECT_EQ(cite::read_entry(library_, "c")->embeddings.dim, 384u);
}

}  // namespace
}  // namespace velmora::daemon::mcp
