#include <gtest/gtest.h>

#include "fetch_fake_service.hpp"
#include "support.hpp"
#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/open_library.hpp"

namespace velmora::cite {
namespace {

using testing::FakeService;
using testing::test_client;

const std::string kIsbn = "9780306406157";

bool no_record(const FetchOutcome& o) { return o && !*o; }

std::string book_answer(const std::string& book) { return R"({"ISBN:9780306406157":)" + book + "}"; }

TEST(OpenLibraryAnswer, ParsingAndVerification) {
  const struct {
    std::string name;
    std::string body;
    std::string expect;  // "malformed", "missing", "unlisted" or the title
  } cases[] = {
      {"match 13", book_answer(R"({"title":"T","identifiers":{"isbn_13":["978-0-306-40615-7"]}})"), "T"},
      {"match 10 only", book_answer(R"({"title":"T","identifiers":{"isbn_13":["bad"],"isbn_10":["0306406152"]}})"),
       "T"},
      {"other isbn", book_answer(R"({"title":"T","identifiers":{"isbn_13":["9783161484100"]}})"), "unlisted"},
      {"no identifiers", book_answer(R"({"title":"T"})"), "unlisted"},
      {"null identifiers", book_answer(R"({"title":"T","identifiers":null})"), "unlisted"},
      {"empty object", "{}", "missing"},
      {"other key", R"({"ISBN:1":{"title":"x"}})", "missing"},
      {"html", "<html><body>busy</body></html>", "malformed"},
      {"trailing text", book_answer(R"({"title":"T"})") + " x", "malformed"},
      {"null title", book_answer(R"({"title":null})"), "malformed"},
      {"null author name", book_answer(R"({"authors":[{"name":null}]})"), "malformed"},
      {"duplicate in book", book_answer(R"({"title":"a","title":"b"})"), "malformed"},
      {"bad sibling book", R"({"ISBN:1":[],"ISBN:9780306406157":{"title":"T"}})", "malformed"},
      {"top-level duplicate, later wins",
       R"({"ISBN:9780306406157":{"title":"old"},"ISBN:9780306406157":{"title":"new","identifiers":{"isbn_13":["9780306406157"]}}})",
       "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = parse_openlibrary_answer(c.body, kIsbn);
    std::string got = !answer                              ? "malformed"
                      : !*answer                           ? "missing"
                      : !ol_book_lists_isbn(**answer, kIsbn) ? "unlisted"
                                                           : (*answer)->title;
    EXPECT_EQ(got, c.expect);
  }
}

TEST(OpenLibraryAnswer, MappingRules) {
  const std::pair<std::string, std::string> names[] = {
      {"  Donald Ervin Knuth ", "Knuth, Donald Ervin"}, {"Knuth, Donald", "Knuth, Donald"},
      {" Plato ", "Plato"}, {"  ", ""}, {"Jean\u00a0Paul  Sartre", "Sartre, Jean Paul"},
  };
  for (const auto& [in, out] : names) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ol_author_name(in), out);
  }
  const std::pair<std::string, std::optional<std::uint32_t>> dates[] = {
      {"March 1984", 1984u}, {"1750", std::nullopt}, {"17501999", 1999u}, {"18991900", 1900u},
      {"199", std::nullopt}, {"c. 2200 or 2024", 2024u},
  };
  for (const auto& [in, out] : dates) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ol_year(in), out);
  }
  OlBook book;
  book.title = "Main";
  book.subtitle = "";
  book.publishers = {"", "Second"};
  Metadata m = ol_to_metadata(book, kIsbn);
  EXPECT_EQ(m.type, EntryType::Book);
  EXPECT_EQ(m.title, "Main");
  EXPECT_EQ(m.publisher, "");
  EXPECT_EQ(m.isbn, kIsbn);
  book.subtitle = "Sub";
  book.publishers.clear();
  m = ol_to_metadata(book, kIsbn);
  EXPECT_EQ(m.title, "Main: Sub");
  EXPECT_EQ(m.publisher, std::nullopt);
}

TEST(IsbnChain, OpenLibraryFirstThenFallback) {
  FakeService ol;
  auto primary = std::make_shared<const OpenLibraryFetcher>(ol.base(), test_client());
  auto fallback = std::make_shared<const GoogleBooksFetcher>("http://127.0.0.1:1", test_client());
  IsbnChain chain(primary, fallback);
  EXPECT_EQ(chain.source(), SourceOfTruth::OpenLibrary);

  ol.script({{200, book_answer(R"({"title":"T","authors":[{"name":"Ada Lovelace"}],"publish_date":"1843",)"
                               R"("identifiers":{"isbn_10":["0-306-40615-2"]}})"),
              {}}});
  auto r = chain.fetch(IdentifierKind::Isbn, "0-306-40615-2");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->source, SourceOfTruth::OpenLibrary);
  EXPECT_EQ((*r)->metadata.authors, (std::vector<std::string>{"Lovelace, Ada"}));
  EXPECT_EQ((*r)->metadata.year, std::nullopt);
  ASSERT_EQ(ol.targets.size(), 1u);
  EXPECT_EQ(ol.targets[0], "/api/books?bibkeys=ISBN:9780306406157&format=json&jscmd=data");

  // No Open Library record goes on to Google Books, which is not built yet.
  const struct {
    std::string name;
    FakeService::Reply reply;
    bool warned;
  } misses[] = {
      {"404", {404, "", {}}, false},
      {"500", {500, "", {}}, false},
      {"empty", {200, "{}", {}}, false},
      {"html", {200, "<html></html>", {}}, true},
  };
  for (const auto& miss : misses) {
    SCOPED_TRACE(miss.name);
    testing::CaptureLog log;
    ol.script({miss.reply});
    ol.targets.clear();
    auto out = chain.fetch(IdentifierKind::Isbn, kIsbn);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CiteError::Kind::NotImplementedYet);
    EXPECT_EQ(ol.targets.size(), 1u);
    auto events = log.events();
    ASSERT_EQ(events.size(), miss.warned ? 1u : 0u);
    if (miss.warned) {
      EXPECT_EQ(events[0].target, "velmora_cite::audit::openlibrary");
      EXPECT_EQ(events[0].text(), "malformed JSON isbn=" + kIsbn);
    }
  }

  ol.targets.clear();
  for (IdentifierKind k : {IdentifierKind::Doi, IdentifierKind::Arxiv, IdentifierKind::Url})
    EXPECT_TRUE(no_record(chain.fetch(k, kIsbn)));
  EXPECT_TRUE(no_record(primary->fetch(IdentifierKind::Isbn, "not an isbn")));
  EXPECT_TRUE(ol.targets.empty());
}

}  // namespace
}  // namespace velmora::cite
