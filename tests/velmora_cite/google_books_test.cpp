/*
 * Runs GoogleBooksFetcher against a scripted loopback service and checks the record, the requests
 * sent and the warnings logged. One service and one fetcher serve the whole test, so each case
 * first clears the recorded targets and replaces the queued replies. After the table, one good
 * reply is checked field by field, and then come inputs that must not cause a request.
 */
#include <gtest/gtest.h>

#include "fetch_fake_service.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"
#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/google_books.hpp"

namespace velmora::cite {
namespace {

using testing::FakeService;

// The ISBN-13 form of 0-306-40615-2, which the fetcher must send and store whichever form it was
// given.
const std::string kIsbn = "9780306406157";

// Pastes info in unescaped, so it must already be valid JSON.
std::string volume(const std::string& info) { return R"({"items":[{"volumeInfo":)" + info + "}]}"; }

TEST(GoogleBooksFetch, AnswersRequestsAndWarnings) {
  FakeService gb;
  GoogleBooksFetcher fetcher(gb.base(), testing::test_client());
  // The ISSN comes first and the ISBN has hyphens, so a match has to look past the first
  // identifier and ignore punctuation.
  const std::string full = volume(
      R"({"title":"Making Things","subtitle":"A Guide","authors":["Ada King Lovelace"],"publisher":"P",)"
      R"("publishedDate":"2004-05-01","industryIdentifiers":[{"type":"ISSN","identifier":"1234-5678"},)"
      R"({"type":"ISBN_13","identifier":"978-0-306-40615-7"}]})");
  // The 503 reply carries a body that would match, which shows that the status decides before the
  // body is read. An empty object is a plain miss, while a null in place of an identifier or list
  // counts as malformed and warns.
  const struct {
    std::string name;
    FakeService::Reply reply;
    std::string outcome;  // "none" or the record's title
    bool warned;
  } cases[] = {
      {"isbn-13 match", {200, full, {}}, "Making Things: A Guide", false},
      {"isbn-10 match",
       {200, volume(R"({"title":"T","industryIdentifiers":[{"type":"ISBN_10","identifier":"0306406152"}]})"), {}},
       "T", false},
      {"other isbn",
       {200, volume(R"({"title":"T","industryIdentifiers":[{"type":"ISBN_13","identifier":"9783161484100"}]})"), {}},
       "none", false},
      {"no items", {200, "{}", {}}, "none", false},
      {"html", {200, "<html><body>Sorry</body></html>", {}}, "none", true},
      {"null identifier", {200, volume(R"({"industryIdentifiers":[{"type":"ISBN_13","identifier":null}]})"), {}},
       "none", true},
      {"null industryIdentifiers", {200, volume(R"({"industryIdentifiers":null})"), {}}, "none", true},
      {"404", {404, "", {}}, "none", false},
      {"429", {429, "", {{"Retry-After", "1"}}}, "none", false},
      {"503", {503, full, {}}, "none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps earlier warnings out of the count.
    test_support::ScopedLogCapture log;
    gb.clear_targets();
    gb.script({c.reply});
    auto r = fetcher.fetch(IdentifierKind::Isbn, "0-306-40615-2");
    // A miss is still a success: the outer result holds an empty optional.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r ? (*r)->metadata.title : "none", c.outcome);
    if (*r) {
      EXPECT_EQ((*r)->source, SourceOfTruth::GoogleBooks);
      EXPECT_EQ((*r)->metadata.isbn, kIsbn);
    }
    // The 429 offers Retry-After, yet a second attempt would add a second target here.
    EXPECT_EQ(gb.targets(), std::vector<std::string>{"/books/v1/volumes?q=isbn:" + kIsbn});  // one attempt
    auto events = log->events();
    ASSERT_EQ(events.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(events[0].line(), "WARN velmora_cite::audit::google_books: malformed JSON isbn=" + kIsbn);
    }
  }

  gb.script({{200, full, {}}});
  auto r = fetcher.fetch(IdentifierKind::Isbn, kIsbn);
  ASSERT_TRUE(r && *r);
  const Metadata& m = (*r)->metadata;
  // The last word of the name becomes the family name and moves to the front.
  EXPECT_EQ(m.authors, std::vector<std::string>{"Lovelace, Ada King"});
  EXPECT_EQ(m.year, 2004u);
  EXPECT_EQ(m.publisher, "P");
  EXPECT_EQ(m.type, EntryType::Book);

  gb.clear_targets();
  for (IdentifierKind k : {IdentifierKind::Doi, IdentifierKind::Arxiv, IdentifierKind::Url})
    EXPECT_TRUE(fetcher.fetch(k, kIsbn) && !*fetcher.fetch(k, kIsbn));
  // The first has check digit 8 where 7 is right, and the second has no digits.
  EXPECT_TRUE(fetcher.fetch(IdentifierKind::Isbn, "978-0-306-40615-8") && !*fetcher.fetch(IdentifierKind::Isbn, "x"));
  EXPECT_TRUE(gb.targets().empty());
}

}  // namespace
}  // namespace velmora::cite
