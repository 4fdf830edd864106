/*
 * Checks how answers from Open Library and Google Books become book metadata, and how a chain of
 * the two picks its source. The parsing tests feed literal JSON to the parsers, reduce each result
 * to one word or a title, and compare that with a table. The chain test runs real fetchers against
 * two scripted fake servers, whose recorded request targets show who was asked and with which
 * ISBN. A lookup that finds nothing is a successful result holding an empty optional, and several
 * checks rest on that difference.
 */
#include <gtest/gtest.h>

#include "fetch_fake_service.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"
#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/google_books.hpp"
#include "velmora_cite/open_library.hpp"

namespace velmora::cite {
namespace {

using testing::FakeService;
using testing::test_client;

// The same book as ISBN-10 0306406152: drop its check digit, put 978 in front and compute a new
// check digit, 7. The tests mix both forms, so a change here must also reach the literals that
// spell out either number.
const std::string kIsbn = "9780306406157";

// The first test demands that the fetch did not fail, the second that it holds no record. A fetch
// that returned an error would therefore not pass as "no record".
bool no_record(const FetchOutcome& o) { return o && !*o; }

// The key repeats the digits of kIsbn because a raw literal cannot refer to the constant. If the
// two drift apart, these bodies would read as "missing".
std::string book_answer(const std::string& book) { return R"({"ISBN:9780306406157":)" + book + "}"; }

TEST(OpenLibraryAnswer, ParsingAndVerification) {
  // Strictness differs by level. A title given twice inside a book spoils the whole answer, while
  // a book key given twice at the top level is accepted and the later value counts. A broken
  // neighbour such as "ISBN:1":[] also spoils the answer, though the wanted book is well formed.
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
    // The order of the tests matters: each one makes the next dereference valid. A book that
    // parses but does not list the ISBN gives "unlisted", so its title is not reported as a match.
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
  // The first four digits in a row that form an acceptable year win, even inside a longer run. In
  // "17501999", 1750 is rejected and 1999 found; in "18991900", 1899 is too early and 1900 is
  // accepted. In the last row 2200 is too late, so the search goes on to 2024.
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
  // The first publisher is taken as it stands, so the empty one wins over "Second". An absent
  // publisher results from an empty list, as the second half shows. An empty subtitle, in
  // contrast, counts as none and adds no ": ".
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
  // Separate servers keep separate request logs, so the test can tell which source was asked.
  FakeService ol;
  FakeService gb;
  auto primary = std::make_shared<const OpenLibraryFetcher>(ol.base(), test_client());
  auto fallback = std::make_shared<const GoogleBooksFetcher>(gb.base(), test_client());
  IsbnChain chain(primary, fallback);
  EXPECT_EQ(chain.source(), SourceOfTruth::OpenLibrary);

  ol.script({{200, book_answer(R"({"title":"T","authors":[{"name":"Ada Lovelace"}],"publish_date":"1843",)"
                               R"("identifiers":{"isbn_10":["0-306-40615-2"]}})"),
              {}}});
  auto r = chain.fetch(IdentifierKind::Isbn, "0-306-40615-2");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->source, SourceOfTruth::OpenLibrary);
  EXPECT_EQ((*r)->metadata.authors, (std::vector<std::string>{"Lovelace, Ada"}));
  // 1843 lies before the earliest accepted year, so the record is kept but has no year.
  EXPECT_EQ((*r)->metadata.year, std::nullopt);
  ASSERT_EQ(ol.targets().size(), 1u);
  // The caller passed a hyphenated ISBN-10; the request carries the plain 13-digit form.
  EXPECT_EQ(ol.targets()[0], "/api/books?bibkeys=ISBN:9780306406157&format=json&jscmd=data");

  // A record from the first source ends the lookup, so the second server sees no request.
  EXPECT_TRUE(gb.targets().empty());

  // No Open Library record goes on to Google Books; its record keeps its source.
  const struct {
    std::string name;
    FakeService::Reply reply;
    // Just the unparsable body leaves a log event. A 404, a 500 and an empty object move on to the
    // fallback silently.
    bool warned;
  } misses[] = {
      {"404", {404, "", {}}, false},
      {"500", {500, "", {}}, false},
      {"empty", {200, "{}", {}}, false},
      {"html", {200, "<html></html>", {}}, true},
  };
  for (const auto& miss : misses) {
    SCOPED_TRACE(miss.name);
    test_support::ScopedLogCapture log;
    ol.script({miss.reply});
    // Clearing both logs limits the counts below to this one fetch.
    ol.clear_targets();
    gb.clear_targets();
    gb.script({{200, R"({"items":[{"volumeInfo":{"title":"G","industryIdentifiers":[{"type":"ISBN_13","identifier":"9780306406157"}]}}]})", {}}});
    auto out = chain.fetch(IdentifierKind::Isbn, "978-0-306-40615-7");
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->source, SourceOfTruth::GoogleBooks);
    EXPECT_EQ((*out)->metadata.title, "G");
    // Exactly one request also shows that a 500 is not retried before the fallback is asked.
    EXPECT_EQ(ol.targets().size(), 1u);
    ASSERT_EQ(gb.targets().size(), 1u);
    EXPECT_EQ(gb.targets()[0], "/books/v1/volumes?q=isbn:9780306406157");
    auto events = log->events();
    ASSERT_EQ(events.size(), miss.warned ? 1u : 0u);
    if (miss.warned) {
      EXPECT_EQ(events[0].line(), "WARN velmora_cite::audit::openlibrary: malformed JSON isbn=" + kIsbn);
    }
  }

  // Nothing anywhere is no record; an identifier that is no ISBN asks nobody.
  ol.script({{404, "", {}}});
  // A failing fallback is reported as no record too, not as an error.
  gb.script({{503, "", {}}});
  EXPECT_TRUE(no_record(chain.fetch(IdentifierKind::Isbn, kIsbn)));
  ol.clear_targets();
  gb.clear_targets();
  EXPECT_TRUE(no_record(chain.fetch(IdentifierKind::Isbn, "12345")));
  // The value is a valid ISBN, so the identifier kind alone must stop these lookups.
  for (IdentifierKind k : {IdentifierKind::Doi, IdentifierKind::Arxiv, IdentifierKind::Url})
    EXPECT_TRUE(no_record(chain.fetch(k, kIsbn)));
  EXPECT_TRUE(no_record(primary->fetch(IdentifierKind::Isbn, "not an isbn")));
  // These two checks cover the calls since the logs were cleared, including the direct one to the
  // primary fetcher.
  EXPECT_TRUE(ol.targets().empty());
  EXPECT_TRUE(gb.targets().empty());
}

TEST(GoogleBooksAnswer, ParsingFirstVolumeAndMapping) {
  const std::string match = R"({"type":"ISBN_10","identifier":"0306406152"})";
  // Just the first volume decides. In "other types" it has the right digits under type OTHER,
  // which does not count, and the matching ISBN_10 in the second volume is not considered, so the
  // result is "unlisted". Unlike the Open Library parser, this one rejects a repeated top-level
  // key.
  const struct {
    std::string name;
    std::string body;
    std::string expect;  // "malformed", "none", "unlisted" or the title
  } cases[] = {
      {"isbn-10 match", R"({"items":[{"volumeInfo":{"title":"T","industryIdentifiers":[)" + match + "]}}]}", "T"},
      {"empty object", "{}", "none"},
      {"no items", R"({"items":[]})", "none"},
      {"other types", R"({"items":[{"volumeInfo":{"industryIdentifiers":[{"type":"OTHER","identifier":"9780306406157"}]}},)"
                      R"({"volumeInfo":{"industryIdentifiers":[)" + match + "]}}]}",
       "unlisted"},
      {"not json", "<html></html>", "malformed"},
      {"item without volumeInfo", R"({"items":[{}]})", "malformed"},
      {"identifier without type", R"({"items":[{"volumeInfo":{"industryIdentifiers":[{"identifier":"1"}]}}]})",
       "malformed"},
      {"null title", R"({"items":[{"volumeInfo":{"title":null}}]})", "malformed"},
      {"null authors", R"({"items":[{"volumeInfo":{"authors":null}}]})", "malformed"},
      {"duplicate key", R"({"items":[],"items":[]})", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto volumes = parse_google_books_answer(c.body);
    std::string got = !volumes                                    ? "malformed"
                      : volumes->empty()                          ? "none"
                      : !gb_volume_lists_isbn(volumes->front(), kIsbn) ? "unlisted"
                                                                  : volumes->front().title;
    EXPECT_EQ(got, c.expect);
  }
  // The title stays unset, which shows that the subtitle is joined on regardless: "" plus ": "
  // plus "A Guide".
  GbVolumeInfo v;
  v.subtitle = "A Guide";
  // A blank author becomes an empty string and keeps its place in the list; it is not dropped.
  v.authors = {"  A  B  C  ", "C, A B", "Plato", "   "};
  v.publisher = "";
  // 1850 is outside the accepted years, so the search continues to 2001.
  v.published_date = "c1850, 2001";
  Metadata m = google_books_to_metadata(v, kIsbn);
  EXPECT_EQ(m.title, ": A Guide");
  EXPECT_EQ(m.authors, (std::vector<std::string>{"C, A B", "C, A B", "Plato", ""}));
  EXPECT_EQ(m.year, 2001u);
  EXPECT_EQ(m.publisher, "");
  EXPECT_EQ(m.isbn, kIsbn);
  EXPECT_EQ(m.type, EntryType::Book);
}

}  // namespace
}  // namespace velmora::cite
