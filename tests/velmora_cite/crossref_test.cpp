/*
 * Checks the path a Crossref lookup takes: the wait before a retry, the parsing of the reply body,
 * the mapping of a parsed message to Metadata, and CrossrefFetcher, which joins these steps over
 * HTTP. The plain functions come first, each run over a table of inputs. The fetcher tests then
 * talk to a scripted FakeService, whose recorded targets show which requests went out, while the
 * Recorder passed in as the sleeper collects the waits so that they can be compared as values.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "velmora_cite/crossref.hpp"
#include "velmora_cite/fetchers.hpp"

#include "fetch_fake_service.hpp"

namespace velmora::cite {
namespace {

using testing::FakeService;
using testing::Recorder;
using testing::test_client;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The delay doubles from the base after attempt 1, and attempt 0 counts as 1. With 200 ms, attempt
// 2 gives 400 ms and attempt 9 would give 51.2 s, so the 30 s cap applies. A Retry-After value
// replaces the computed delay even when it is shorter, but is held to the same cap.
TEST(CrossrefBackoff, DelaysAndRetryAfter) {
  const struct {
    std::optional<seconds> retry_after;
    std::uint32_t attempt;
    milliseconds expect;
  } cases[] = {
      {std::nullopt, 0, milliseconds(200)}, {std::nullopt, 1, milliseconds(200)}, {std::nullopt, 2, milliseconds(400)},
      {std::nullopt, 9, seconds(30)},        {std::nullopt, 40, seconds(30)},       {seconds(5), 1, seconds(5)},
      {seconds(120), 1, seconds(30)},        {seconds(0), 2, milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(backoff_delay(c.retry_after, milliseconds(200), c.attempt), c.expect);
  }
  // Doubling the largest millisecond count would overflow, so the cap has to win before the
  // arithmetic can wrap.
  EXPECT_EQ(backoff_delay(std::nullopt, milliseconds::max(), 3), seconds(30));

  // Only a whole, non-negative number of seconds is read, with an optional plus sign and spaces or
  // tabs around it. The HTTP date form gives no value. 18446744073709551616 is 2^64, one more than
  // an unsigned 64-bit integer holds.
  const struct {
    std::string value;
    std::optional<seconds> expect;
  } headers[] = {
      {"5", seconds(5)}, {"+7", seconds(7)}, {" 7\t", seconds(7)}, {"0", seconds(0)},
      {"-1", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"7\x01", std::nullopt}, {"1.5", std::nullopt},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.value);
    EXPECT_EQ(parse_retry_after(h.value), h.expect);
  }
  // The largest unsigned 64-bit number still parses; only the presence of a result is checked, not
  // its length in seconds.
  EXPECT_TRUE(parse_retry_after("18446744073709551615"));
}

TEST(CrossrefParse, StrictEnvelopeAndMapping) {
  // The members that get mapped are checked strictly: a duplicate key, a null or a wrong type
  // refuses the whole body, and a date part must be an integer within 32 unsigned bits, so
  // 4294967296 is one too many. Members outside the mapping are skipped whatever they hold, as the
  // last row shows with a numeric ORCID.
  const struct {
    std::string body;
    bool ok;
  } bodies[] = {
      {"{}", false},
      {" {\"message\":{}} \n", true},
      {"{\"message\":{}} x", false},
      {"{\"message\":{},\"message\":{}}", false},
      {"{\"message\":{\"title\":[\"a\"],\"title\":[\"b\"]}}", false},
      {"{\"message\":{\"issued\":{\"date-parts\":[[2019.5]]}}}", false},
      {"{\"message\":{\"issued\":{\"date-parts\":[[-1]]}}}", false},
      {"{\"message\":{\"issued\":{\"date-parts\":[[4294967296]]}}}", false},
      {"{\"message\":{\"issued\":{\"date-parts\":[[\"2019\"]]}}}", false},
      {"{\"message\":{\"title\":null}}", false},
      {"{\"message\":{\"volume\":12}}", false},
      {"{\"message\":{\"other\":null,\"author\":[{\"name\":\"Org\",\"ORCID\":1}]}}", true},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.body);
    EXPECT_EQ(parse_crossref_envelope(b.body).has_value(), b.ok);
  }

  auto empty = parse_crossref_envelope(R"({"message":{}})");
  ASSERT_TRUE(empty);
  // Starting from a default Metadata shows that an empty message sets nothing beyond the DOI,
  // which comes from the argument.
  Metadata expect_empty;
  expect_empty.doi = "10.1/x";
  EXPECT_EQ(crossref_to_metadata(*empty, "10.1/x"), expect_empty);

  auto full = parse_crossref_envelope(R"({"message":{
    "DOI":"10.9/IGNORED","title":["T1","T2"],"type":"book-chapter",
    "author":[{"family":"F"},{"given":"G"},{"name":"Org"},{"family":"Knuth","given":"Donald"}],
    "issued":{"date-parts":[[2019,3,1]]},"container-title":[" Journal of Tests "],
    "publisher":"  ","volume":" 7 ","issue":"2","page":"1-9","ISBN":[" 123"],"ISSN":["  "]}})");
  ASSERT_TRUE(full);
  Metadata m = crossref_to_metadata(*full, "10.1/x");
  EXPECT_EQ(m.type, EntryType::Book);
  EXPECT_EQ(m.title, "T1");
  // A name is built as family, comma, given, with a missing half left out. An organisation that
  // has only a name therefore becomes a bare ", " and still keeps its place in the list.
  EXPECT_EQ(m.authors, (std::vector<std::string>{"F, ", ", G", ", ", "Knuth, Donald"}));
  EXPECT_EQ(m.year, 2019u);
  EXPECT_EQ(m.journal, "Journal of Tests");
  // Text made of spaces alone counts as absent once trimmed, whereas " 7 " below is trimmed to
  // "7".
  EXPECT_EQ(m.publisher, std::nullopt);
  EXPECT_EQ(m.volume, "7");
  EXPECT_EQ(m.number, "2");
  EXPECT_EQ(m.pages, "1-9");
  // The ISBN keeps its leading space, unlike the volume, yet a blank ISSN is still dropped.
  EXPECT_EQ(m.isbn, " 123");
  EXPECT_EQ(m.issn, std::nullopt);
  EXPECT_EQ(m.doi, "10.1/x");
  // The container title goes to journal even for a book chapter, so booktitle stays unset.
  EXPECT_EQ(m.booktitle, std::nullopt);

  // The year is the first number of the first date part. A null or a missing level means no year
  // and is not a parse error.
  const struct {
    std::string issued;
    std::optional<std::uint32_t> year;
  } years[] = {{R"({"date-parts":[[null]]})", std::nullopt}, {R"({"date-parts":[]})", std::nullopt},
               {R"({"date-parts":[[]]})", std::nullopt},     {R"({})", std::nullopt},
               {R"({"date-parts":[[1999],[2000]]})", 1999u}};
  for (const auto& y : years) {
    SCOPED_TRACE(y.issued);
    auto msg = parse_crossref_envelope(R"({"message":{"issued":)" + y.issued + "}}");
    ASSERT_TRUE(msg);
    EXPECT_EQ(crossref_to_metadata(*msg, "d").year, y.year);
  }
  // Type names are compared with their case, so "Journal-Article" ends as Misc although
  // "journal-article" is an Article.
  const std::pair<std::string, EntryType> types[] = {
      {"journal-article", EntryType::Article}, {"proceedings-article", EntryType::Inproceedings},
      {"posted-content", EntryType::Preprint}, {"dissertation", EntryType::Thesis},
      {"report-series", EntryType::Techreport}, {"reference-entry", EntryType::Book},
      {"dataset", EntryType::Misc},             {"Journal-Article", EntryType::Misc},
  };
  for (const auto& [type, want] : types) {
    SCOPED_TRACE(type);
    CrossrefMessage msg;
    msg.type = type;
    EXPECT_EQ(crossref_to_metadata(msg, "d").type, want);
  }
}

// Flattens both layers of a FetchOutcome into text, so that a table row can state its expected
// result as one string. The order of the tests matters: the inner optional exists only when there
// is no error, and the metadata only when there is a record.
std::string outcome_text(const FetchOutcome& o) {
  if (!o) return "error: " + o.error().message();
  if (!*o) return "no record";
  return "record: " + (*o)->metadata.title;
}

// Replies 503 and 429 are retried, while 302, 400 and 404 end the fetch at once, 404 as "no
// record" and not as an error. A 200 whose body the parser refuses is an audit failure and is not
// retried either. The message counts requests sent, so 503 followed by 400 reports 2 attempts.
TEST(CrossrefFetch, StatusRulesRetriesAndWaits) {
  const std::string ok = R"({"status":"ok","message":{"title":["Found"]}})";
  const struct {
    std::string name;
    std::vector<FakeService::Reply> replies;
    std::string outcome;
    std::size_t requests;
    // A delay of zero is not recorded, which is why the "Retry-After 0" row expects two requests
    // but no wait.
    std::vector<milliseconds> waits;
  } cases[] = {
      {"200", {{200, ok, {}}}, "record: Found", 1, {}},
      {"404", {{404, "", {}}}, "no record", 1, {}},
      {"503 503 200", {{503, "", {}}, {503, "", {}}, {200, ok, {}}}, "record: Found", 3,
       {milliseconds(200), milliseconds(400)}},
      {"503 x3", {{503, "", {}}, {503, "", {}}, {503, "", {}}},
       "error: crossref upstream unavailable for 10.1000/xyz123 after 3 attempt(s): HTTP 503", 3,
       {milliseconds(200), milliseconds(400)}},
      {"429 Retry-After 5", {{429, "", {{"Retry-After", "5"}}}, {200, ok, {}}}, "record: Found", 2, {seconds(5)}},
      {"429 Retry-After 120", {{429, "", {{"Retry-After", "120"}}}, {200, ok, {}}}, "record: Found", 2, {seconds(30)}},
      {"503 Retry-After 0", {{503, "", {{"Retry-After", "0"}}}, {200, ok, {}}}, "record: Found", 2, {}},
      {"503 Retry-After -1", {{503, "", {{"Retry-After", "-1"}}}, {200, ok, {}}}, "record: Found", 2,
       {milliseconds(200)}},
      {"302", {{302, "", {{"Location", "/works/elsewhere"}}}},
       "error: crossref upstream unavailable for 10.1000/xyz123 after 1 attempt(s): HTTP 302", 1, {}},
      {"400", {{400, "", {}}}, "error: crossref upstream unavailable for 10.1000/xyz123 after 1 attempt(s): HTTP 400",
       1, {}},
      {"503 400", {{503, "", {}}, {400, "", {}}},
       "error: crossref upstream unavailable for 10.1000/xyz123 after 2 attempt(s): HTTP 400", 2,
       {milliseconds(200)}},
      {"empty object", {{200, "{}", {}}}, "error: audit failed: crossref could not verify 10.1000/xyz123", 1, {}},
      {"duplicate key", {{200, R"({"message":{},"message":{}})", {}}},
       "error: audit failed: crossref could not verify 10.1000/xyz123", 1, {}},
      {"float date part", {{200, R"({"message":{"issued":{"date-parts":[[2019.5]]}}})", {}}},
       "error: audit failed: crossref could not verify 10.1000/xyz123", 1, {}},
  };
  FakeService server;
  // The runtime's own client, so its redirect setting is what is tested.
  auto client = make_fetcher_client("test@example.org", std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the rows, so its replies and its recorded targets are both reset; a
    // leftover target would upset the next request count.
    server.script(c.replies);
    server.clear_targets();
    Recorder rec;
    // The 2 counts retries after the first request, so at most three requests go out.
    CrossrefFetcher fetcher(server.base(), *client, milliseconds(200), 2, rec.sleeper());
    EXPECT_EQ(outcome_text(fetcher.fetch(IdentifierKind::Doi, "10.1000/xyz123")), c.outcome);
    EXPECT_EQ(server.targets().size(), c.requests);
    EXPECT_EQ(rec.waits, c.waits);
    // Retries must repeat the same target, and in the 302 row this also shows that Location was
    // not followed.
    for (const auto& t : server.targets()) EXPECT_EQ(t, "/works/10.1000/xyz123");
  }
}

TEST(CrossrefFetch, RecordSourceAndUnsafeDois) {
  FakeService server;
  Recorder rec;
  CrossrefFetcher fetcher(server.base(), test_client(), milliseconds(200), 2, rec.sleeper());
  EXPECT_EQ(fetcher.source(), SourceOfTruth::Crossref);
  EXPECT_TRUE(fetcher.supports(IdentifierKind::Doi));
  EXPECT_FALSE(fetcher.supports(IdentifierKind::Isbn));

  server.script({{200, R"({"message":{"title":["Q"]}})", {}}});
  auto r = fetcher.fetch(IdentifierKind::Doi, "10.1/a?b=c#frag d");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->source, SourceOfTruth::Crossref);
  EXPECT_EQ((*r)->metadata.doi, "10.1/a?b=c#frag d");
  ASSERT_EQ(server.targets().size(), 1u);
  // The slash stays a separator, but the other special characters are percent-encoded. Left bare,
  // everything from "?" on would be taken as a query and "#" would start a fragment, so a
  // different DOI would be asked for.
  EXPECT_EQ(server.targets()[0], "/works/10.1/a%3Fb%3Dc%23frag%20d");

  // With the targets cleared, the last check proves that neither of the next two calls sends a
  // request: the ISBN is not supported, and the DOI with ".." segments is refused, since resolving
  // them would lead to another path.
  server.clear_targets();
  EXPECT_EQ(outcome_text(fetcher.fetch(IdentifierKind::Isbn, "9780306406157")), "no record");
  auto dots = fetcher.fetch(IdentifierKind::Doi, "10.1/../../admin");
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().kind(), CiteError::Kind::UpstreamUnavailable);
  EXPECT_TRUE(server.targets().empty());
}

// Without an HTTP reply there is no status to report, so the detail carries the transport error
// instead. The failure is retried like a 503, and no wait follows the last attempt.
TEST(CrossrefFetch, TransportFailureRetriesThenFails) {
  Recorder rec;
  CrossrefFetcher fetcher(test_support::closed_loopback_base(), test_client(), milliseconds(200), 2, rec.sleeper());
  auto r = fetcher.fetch(IdentifierKind::Doi, "10.1/x");
  ASSERT_FALSE(r);
  const auto* u = r.error().get<CiteError::UpstreamUnavailable>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->attempts, 3u);
  EXPECT_TRUE(u->detail.starts_with("transport error: ")) << u->detail;
  EXPECT_EQ(rec.waits, (std::vector<milliseconds>{milliseconds(200), milliseconds(400)}));
}

}  // namespace
}  // namespace velmora::cite
