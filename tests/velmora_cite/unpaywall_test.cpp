// The Unpaywall lookup: URL building, answer reading and the client against
// a fake service on 127.0.0.1.
#include "velmora_cite/unpaywall.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/loopback_http.hpp"

namespace velmora::cite {
namespace {

// A DOI's slashes stay as path separators while ?, #, % and blanks are percent-encoded, so they
// cannot start a query or fragment. A segment that is . or .. yields nullopt, because URL handling
// may fold it away and the request would then go to another path.
TEST(UnpaywallUrl, DoiLoweredAndEncodedAsPathDotSegmentsRefused) {
  const struct {
    std::string doi;
    std::optional<std::string> url;
  } cases[] = {
      {"10.1000/ABC", "http://h/v2/10.1000/abc?email=me%40x.org"},
      {"10.1/a?b=c#d e", "http://h/v2/10.1/a%3Fb%3Dc%23d%20e?email=me%40x.org"},
      {"10.1/100%", "http://h/v2/10.1/100%25?email=me%40x.org"},
      {"10.1/../../admin", std::nullopt},
      {"10.1/./x", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doi);
    EXPECT_EQ(unpaywall_lookup_url("http://h", c.doi, "me@x.org"), c.url);
  }
}

// A PDF link anywhere else, such as in oa_locations or in an array around the object, does not
// count. A missing, null or wrongly typed value ends the same way as a body that is not JSON: no
// URL.
TEST(UnpaywallAnswer, OnlyTheBestLocationsPdfUrlCounts) {
  const struct {
    std::string name;
    std::string body;
    std::optional<std::string> url;
  } cases[] = {
      {"url", R"({"best_oa_location":{"url_for_pdf":"https://x/p.pdf","url":"https://x"},"doi":"d"})",
       "https://x/p.pdf"},
      {"location null", R"({"best_oa_location":null})", std::nullopt},
      {"location absent", R"({"oa_locations":[{"url_for_pdf":"https://x/p.pdf"}]})", std::nullopt},
      {"url null", R"({"best_oa_location":{"url_for_pdf":null}})", std::nullopt},
      {"url absent", R"({"best_oa_location":{"url":"https://x"}})", std::nullopt},
      {"url not a string", R"({"best_oa_location":{"url_for_pdf":7}})", std::nullopt},
      {"location not an object", R"({"best_oa_location":"https://x/p.pdf"})", std::nullopt},
      {"array", R"([{"best_oa_location":{"url_for_pdf":"https://x/p.pdf"}}])", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_unpaywall_answer(c.body);
    if (c.url) {
      // ASSERT leaves the test here on failure, so the dereference below runs only on a result
      // that holds a URL.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.url);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// Answers every GET with the next scripted status and body, logging the
// target and the user agent.
class FakeUnpaywall {
 public:
  // Replaces the current answer instead of queueing one, so it serves every request until the next
  // call.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy made under the lock, because the server's threads may append to the list while
  // a test reads it.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<std::string> agents() {
    std::lock_guard lock(mutex_);
    return agents_;
  }
  [[nodiscard]] std::string base() const { return server_.base(); }

 private:
  // Runs on the server's threads, hence the lock. The request is logged before the reply goes
  // back, so once a client call has its answer, targets() and agents() already include that
  // request.
  test_support::HttpReply reply(const test_support::HttpRequest& req) {
    std::lock_guard lock(mutex_);
    targets_.push_back(req.target);
    agents_.push_back(req.header("User-Agent").value_or(""));
    return {status_, body_, {{"Content-Type", "application/json"}}};
  }

  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> targets_;
  std::vector<std::string> agents_;
  // Last, so it goes first: its threads end before the state they read.
  test_support::LoopbackHttpServer server_{[this](const test_support::HttpRequest& r) { return reply(r); }};
};

TEST(UnpaywallClient, LooksUpWithContactAndReadsTheUrl) {
  FakeUnpaywall fake;
  auto client = make_unpaywall_client({fake.base(), "me+cite@x.org", kUnpaywallTimeout, 1 << 20});
  ASSERT_TRUE(client) << client.error();

  fake.answer(200, R"({"best_oa_location":{"url_for_pdf":"http://127.0.0.1:1/p.pdf"}})");
  auto url = client->pdf_url("10.1000/ABC");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "http://127.0.0.1:1/p.pdf");
  ASSERT_EQ(fake.targets().size(), 1u);
  // A plus sign in a query is commonly read as a blank, so the contact's plus has to go out as
  // %2B. The user agent is no URL and carries the contact unencoded.
  EXPECT_EQ(fake.targets()[0], "/v2/10.1000/abc?email=me%2Bcite%40x.org");
  EXPECT_EQ(fake.agents()[0], "velmora-cite/0.1 (mailto:me+cite@x.org)");

  // The body still holds a usable URL, so only the status can make these lookups fail.
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    fake.answer(status, R"({"best_oa_location":{"url_for_pdf":"http://127.0.0.1:1/p.pdf"}})");
    EXPECT_FALSE(client->pdf_url("10.1000/abc"));
  }
  // Taking the count first keeps the check independent of how many requests came before. An equal
  // count afterwards shows that the DOI was refused without anything being sent.
  const auto before = fake.targets().size();
  EXPECT_FALSE(client->pdf_url("10.1000/../x"));
  EXPECT_EQ(fake.targets().size(), before);
}

// Building the client succeeds although nothing is expected to listen on that port; the failure
// shows only at the lookup, as an error result.
TEST(UnpaywallClient, UnreachableServiceIsNoUrl) {
  auto client = make_unpaywall_client({"http://127.0.0.1:1", "me@x.org", kUnpaywallTimeout, 1 << 20});
  ASSERT_TRUE(client) << client.error();
  EXPECT_FALSE(client->pdf_url("10.1/x"));
}

}  // namespace
}  // namespace velmora::cite
