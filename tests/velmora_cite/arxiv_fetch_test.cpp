/*
 * Runs ArxivFetcher against a loopback HTTP server while time comes from a clock that moves only
 * when something sleeps. Each attempt first takes a slot from the HostThrottle; a retryable result
 * then waits in the backoff sleeper before the next slot is asked for. Fixture records the two
 * kinds of wait apart, and ArxivService records the target and clock reading of each request, so
 * attempts, waits and spacing can be checked without real delays. The service refers to the
 * fixture's clock and therefore has to be declared after the Fixture.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "fetch_fake_service.hpp"
#include "velmora_cite/fetchers.hpp"

namespace velmora::cite {
namespace {

using std::chrono::milliseconds;
using Instant = std::chrono::steady_clock::time_point;

// The id in this entry matches none of the requested ones, so a record that took its identifier
// from the feed would be noticed.
const std::string kFeed =
    "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry>"
    "<id>http://arxiv.org/abs/9999.99999v1</id><published>2021-03-04T00:00:00Z</published>"
    "<title>A Paper</title><author><name>Ada Lovelace</name></author></entry></feed>";
// The error arrives in the entry of a 200 reply, so the status cannot reveal it and the body has
// to be read.
const std::string kErrorFeed =
    "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>http://arxiv.org/api/errors#incorrect_id_format_for_x</id>"
    "<title>Error</title><summary>incorrect id format for x</summary></entry></feed>";

// A clock that only sleeps move; shared by the throttle, the backoff and the
// fake service, which notes the reading at each request it receives.
class FakeClock {
 public:
  // Locked because server threads read the clock while fetching threads advance it.
  Instant now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  Instant now_{std::chrono::seconds(5000)};
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ArxivService {
 public:
  explicit ArxivService(const FakeClock& clock) : clock_(clock) {}
  // Also forgets earlier requests, so a service reused for several rows reports just those made
  // since the last script. An empty list makes it answer with kFeed.
  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
    targets_.clear();
    arrivals_.clear();
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<Instant> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::string base() const { return server_.base(); }

 private:
  // Runs on a server thread. One lock covers both records and the choice of reply, so targets_ and
  // arrivals_ stay in step by index. The clock's own lock is taken inside this one; FakeClock
  // never calls back here, so the two cannot deadlock.
  test_support::HttpReply answer(const test_support::HttpRequest& req) {
    std::lock_guard lock(mutex_);
    targets_.push_back(req.target);
    arrivals_.push_back(clock_.now());
    // Once the script is used up, the answer is a good feed. A fourth request after three scripted
    // 503s would thus show up as "record A Paper" as well as in the request count.
    Reply r = replies_.empty() ? Reply{200, kFeed, {}} : replies_.front();
    if (!replies_.empty()) replies_.pop_front();
    test_support::HttpReply out{r.status, std::move(r.body), {{"Content-Type", "application/atom+xml; charset=utf-8"}}};
    // Scripted headers such as Retry-After follow the fixed Content-Type.
    out.headers.insert(out.headers.end(), r.headers.begin(), r.headers.end());
    return out;
  }

  const FakeClock& clock_;
  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<std::string> targets_;
  std::vector<Instant> arrivals_;
  // Last, so it goes first: its threads end before the state they read.
  test_support::LoopbackHttpServer server_{[this](const test_support::HttpRequest& r) { return answer(r); }};
};

// The runtime's numbers, a fresh throttle per test on the fake clock.
struct Fixture {
  FakeClock clock;
  std::mutex waits_mutex;
  std::vector<milliseconds> backoff;   // backoff_sleep waits
  std::vector<milliseconds> throttled; // throttle waits
  // Both callbacks keep this, so a Fixture must stay at one address for as long as the throttle is
  // used.
  HostThrottle throttle{[this] { return clock.now(); },
                        [this](milliseconds d, std::stop_token) {
                          {
                            std::lock_guard lock(waits_mutex);
                            throttled.push_back(d);
                          }
                          // The sleep has to move the clock, or later readings would look as if no
                          // time had passed since the last slot.
                          clock.advance(d);
                        }};
  // Records into its own list, so a test can tell a retry wait from a throttle wait even though
  // both advance the same clock.
  Sleeper backoff_sleeper() {
    return [this](milliseconds d, std::stop_token) {
      {
        std::lock_guard lock(waits_mutex);
        backoff.push_back(d);
      }
      clock.advance(d);
    };
  }
  // The backoff starts at 200 ms, the throttle interval is 3100 ms, and 2 is the number of
  // retries, so a fetch makes at most three requests. The sleeper refers to this fixture, which
  // must outlive the fetcher.
  ArxivFetcher fetcher(const std::string& base) {
    return ArxivFetcher(base, milliseconds(200), milliseconds(3100), testing::test_client(), 2, backoff_sleeper(),
                        throttle);
  }
};

// Flattens the two levels of the outcome, a failure outside and an absent record inside, into one
// string that the tables can compare.
std::string describe(const FetchOutcome& o) {
  if (!o) return o.error().message();
  if (!*o) return "no record";
  return "record " + (*o)->metadata.title;
}

TEST(ArxivFetch, RecordUsesTheRequestedIdentifier) {
  Fixture f;
  ArxivService service(f.clock);
  ArxivFetcher fetcher = f.fetcher(service.base());
  EXPECT_EQ(fetcher.source(), SourceOfTruth::Arxiv);

  auto r = fetcher.fetch(IdentifierKind::Arxiv, "  ArXiv:2101.00001v2 ");
  // Both levels are checked before the record is dereferenced below.
  ASSERT_TRUE(r && *r) << describe(r);
  EXPECT_EQ((*r)->source, SourceOfTruth::Arxiv);
  EXPECT_EQ((*r)->metadata.type, EntryType::Preprint);
  EXPECT_EQ((*r)->metadata.arxiv_id, "2101.00001v2");  // not the feed's 9999.99999v1
  EXPECT_EQ((*r)->metadata.title, "A Paper");
  EXPECT_EQ((*r)->metadata.authors, std::vector<std::string>{"Ada Lovelace"});
  EXPECT_EQ((*r)->metadata.year, 2021u);
  EXPECT_EQ(service.targets(), std::vector<std::string>{"/api/query?id_list=2101.00001v2"});

  // What is removed depends on how the prefixes are spelled: "arXiv:arXiv:" goes entirely, but
  // "arxiv:arXiv:" loses just its first half and the rest is sent. Slash and colon stay as they
  // are, while &, = and # are percent-encoded.
  const struct {
    std::string identifier;
    std::string target;
  } targets[] = {
      {"arXiv:arXiv:hep-th/9901001", "/api/query?id_list=hep-th/9901001"},
      {"arxiv:arXiv:2101.00001", "/api/query?id_list=arXiv:2101.00001"},
      // Stays one id_list value: no extra parameter, no fragment.
      {"2101.00001&max_results=50#x", "/api/query?id_list=2101.00001%26max_results%3D50%23x"},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.identifier);
    service.script({});
    auto got = fetcher.fetch(IdentifierKind::Arxiv, t.identifier);
    ASSERT_TRUE(got && *got) << describe(got);
    EXPECT_EQ(service.targets(), std::vector<std::string>{t.target});
  }
}

TEST(ArxivFetch, NothingSentForOtherKindsOrEmptyIdentifiers) {
  Fixture f;
  ArxivService service(f.clock);
  ArxivFetcher fetcher = f.fetcher(service.base());
  // An identifier of another kind is no error: the fetcher answers that it has no record.
  for (IdentifierKind k : {IdentifierKind::Doi, IdentifierKind::Isbn, IdentifierKind::Url})
    EXPECT_EQ(describe(fetcher.fetch(k, "2101.00001")), "no record");
  // These are empty once spaces and prefixes are gone; sent on, they would make a query with an
  // empty id_list.
  for (std::string id : {"", "  ", "arXiv:", " arXiv:ArXiv: "})
    EXPECT_EQ(describe(fetcher.fetch(IdentifierKind::Arxiv, id)), "no record");
  // A stop requested beforehand is a failure, not "no record", so a caller can tell a cancelled
  // lookup from an unknown paper.
  std::stop_source stopped;
  stopped.request_stop();
  auto r = fetcher.fetch(IdentifierKind::Arxiv, "2101.00001", stopped.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteError::Kind::Http);
  // No script() call cleared the records in between, so this covers all eight fetches above.
  EXPECT_TRUE(service.targets().empty());
  EXPECT_TRUE(f.throttled.empty());
}

// 404 and 302 end the fetch at once. 429 and 503 wait 3 s by default, 500 waits 200 and then 400
// ms, and a numeric Retry-After replaces either wait, up to 30 s. Running out of attempts on 429
// or 503 reports ArxivRateLimited{3} whatever the header said.
TEST(ArxivFetch, StatusRulesRetriesAndSpacing) {
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  const struct {
    std::string name;
    std::vector<Reply> replies;
    std::string outcome;
    std::size_t requests;
    // Waits fall between attempts, with none after the last: three failing requests give two
    // entries.
    std::vector<milliseconds> backoff;
  } cases[] = {
      {"404 at once", {{404, "", {}}}, "arxiv upstream unavailable for 2101.00001 after 1 attempt(s): HTTP 404", 1, {}},
      {"302 at once", {{302, "", {{"Location", "/elsewhere"}}}},
       "arxiv upstream unavailable for 2101.00001 after 1 attempt(s): HTTP 302", 1, {}},
      {"three 503 without Retry-After", {{503, "", {}}, {503, "", {}}, {503, "", {}}},
       CiteError(CiteError::ArxivRateLimited{3}).message(), 3, {milliseconds(3000), milliseconds(3000)}},
      {"three 429 with Retry-After 1 still report 3 s",
       {{429, "", {{"Retry-After", "1"}}}, {429, "", {{"Retry-After", "1"}}}, {429, "", {{"Retry-After", "1"}}}},
       CiteError(CiteError::ArxivRateLimited{3}).message(), 3, {milliseconds(1000), milliseconds(1000)}},
      {"three 500", {{500, "", {}}, {500, "", {}}, {500, "", {}}},
       "arxiv upstream unavailable for 2101.00001 after 3 attempt(s): HTTP 500", 3,
       {milliseconds(200), milliseconds(400)}},
      {"502 with Retry-After 2, then a feed", {{502, "", {{"Retry-After", "2"}}}, {200, kFeed, {}}},
       "record A Paper", 2, {milliseconds(2000)}},
      {"429 with Retry-After 120 waits the 30 s cap", {{429, "", {{"Retry-After", "120"}}}, {200, kFeed, {}}},
       "record A Paper", 2, {milliseconds(30'000)}},
      {"429 with Retry-After 0 skips the backoff", {{429, "", {{"Retry-After", "0"}}}, {200, kFeed, {}}},
       "record A Paper", 2, {}},
      {"429 with an HTTP-date waits 3 s", {{429, "", {{"Retry-After", date}}}, {200, kFeed, {}}}, "record A Paper", 2,
       {milliseconds(3000)}},
      {"error entry", {{200, kErrorFeed, {}}}, "no record", 1, {}},
      {"feed without entry", {{200, "<feed></feed>", {}}}, "no record", 1, {}},
      {"html page", {{200, "<html><body><p>busy</body></html>", {}}}, "no record", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row keeps the throttle's stamp and the recorded waits of one row out of
    // the next.
    Fixture f;
    ArxivService service(f.clock);
    ArxivFetcher fetcher = f.fetcher(service.base());
    service.script(c.replies);
    EXPECT_EQ(describe(fetcher.fetch(IdentifierKind::Arxiv, "2101.00001")), c.outcome);
    EXPECT_EQ(f.backoff, c.backoff);
    // The backoff alone does not ensure the spacing. After a Retry-After of 1 s the throttle still
    // has to add 2100 ms, and after one of 0 the whole 3100 ms; after 30 s it adds nothing.
    const auto arrivals = service.arrivals();
    ASSERT_EQ(arrivals.size(), c.requests);
    // Every retry is also spaced by the host's throttle from the previous request.
    for (std::size_t i = 1; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i] - arrivals[i - 1], milliseconds(3100));
  }
}

// Nothing listens at this address, so there is no status to judge. Such failures follow the 500
// schedule, and a failed attempt uses up a throttle slot like any other.
TEST(ArxivFetch, TransportFailuresRetryThenFail) {
  Fixture f;
  ArxivFetcher fetcher = f.fetcher(test_support::closed_loopback_base());
  auto r = fetcher.fetch(IdentifierKind::Arxiv, "2101.00001");
  ASSERT_FALSE(r);
  // get gives null when the error is of another kind, hence the check before its fields are read.
  const auto* u = r.error().get<CiteError::UpstreamUnavailable>();
  ASSERT_NE(u, nullptr) << r.error().message();
  EXPECT_EQ(u->service, "arxiv");
  EXPECT_EQ(u->identifier, "2101.00001");
  // Counts the first request along with the two retries.
  EXPECT_EQ(u->attempts, 3u);
  EXPECT_TRUE(u->detail.starts_with("transport error: ")) << u->detail;
  EXPECT_EQ(f.backoff, (std::vector<milliseconds>{milliseconds(200), milliseconds(400)}));
  // Backoff took 200 ms of the 3.1 s, so the throttle waited the rest.
  EXPECT_EQ(f.throttled, (std::vector<milliseconds>{milliseconds(2900), milliseconds(2700)}));
}

TEST(ArxivFetch, ConcurrentFetchesShareTheHostSlot) {
  Fixture f;
  ArxivService service(f.clock);
  ArxivFetcher fetcher = f.fetcher(service.base());
  // Each thread writes its own outcome, and both are read only after the joins.
  FetchOutcome a, b;
  std::thread first([&] { a = fetcher.fetch(IdentifierKind::Arxiv, "2101.00001"); });
  std::thread second([&] { b = fetcher.fetch(IdentifierKind::Arxiv, "2101.00002"); });
  first.join();
  second.join();
  EXPECT_EQ(describe(a), "record A Paper");
  EXPECT_EQ(describe(b), "record A Paper");
  // Whichever came second waited the whole interval after the first stamp.
  EXPECT_EQ(f.throttled, std::vector<milliseconds>{milliseconds(3100)});
  // Just the count is checked, as either thread may send first.
  EXPECT_EQ(service.targets().size(), 2u);
}

}  // namespace
}  // namespace velmora::cite
