// Replies whose head arrives but whose body breaks off (a Content-Length
// larger than what is sent, then the connection closes): judged by the head,
// a 2xx is a body-read failure and is not retried as a transport one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "fetch_fake_service.hpp"
#include "support/loopback_http.hpp"
#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/zotero_client.hpp"

namespace velmora::cite {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// "Http <operation>" for an HTTP failure, else the error's text; "ok ..." on success.
std::string describe(const CiteError& e) {
  // Keeps just the operation, which says where the call failed; the detail of the transport
  // failure is left out of the comparison.
  if (const auto* h = e.get<CiteError::Http>()) return "Http " + h->operation;
  return e.message();
}
std::string describe(const FetchOutcome& o) {
  // The content of a record does not matter here, only whether there is one.
  if (!o) return describe(o.error());
  return *o ? "ok record" : "ok no record";
}

using test_support::short_body_reply;

// Each lambda below runs one client call against a given base address and turns its result into
// text, so calls with different result types fit into a single table.
TEST(BodyRead, ABodyThatBreaksOffIsJudgedByItsHead) {
  // Returns at once, so the rows that retry take no real time.
  const auto no_wait = [](milliseconds, std::stop_token) {};
  // The clock is real, but with the interval of 0 passed below the throttle has nothing to wait
  // for.
  HostThrottle throttle{[] { return std::chrono::steady_clock::now(); }, no_wait};
  const auto crossref = [&](const std::string& base) {
    // Two retries are allowed, which is why the 503 row expects three requests. A body failure
    // that was retried would show three as well, instead of one.
    return describe(CrossrefFetcher(base, testing::test_client(), milliseconds(1), 2, no_wait)
                        .fetch(IdentifierKind::Doi, "10.1000/x"));
  };
  const auto arxiv = [&](const std::string& base) {
    return describe(ArxivFetcher(base, milliseconds(1), milliseconds(0), testing::test_client(), 2, no_wait, throttle)
                        .fetch(IdentifierKind::Arxiv, "2101.00001"));
  };
  const auto pull = [](const std::string& base) {
    auto r = zotero_pull(new_zotero_client(base, "12345", "key"), std::nullopt);
    // A successful pull would print its item count, so a truncated body accepted as an empty list
    // would read "ok 0 items" and fail the row.
    return r ? "ok " + std::to_string(r->items.size()) + " items" : describe(r.error());
  };
  const auto create = [](const std::string& base) {
    auto r = zotero_create_item(new_zotero_client(base, "12345", "key"), json{{"itemType", "book"}});
    return r ? std::string("ok created") : describe(r.error());
  };
  const auto update = [](const std::string& base) {
    auto r = zotero_update_item(new_zotero_client(base, "12345", "key"), "ABCD2345", json{{"title", "t"}}, 3);
    // The version printed is the one in the reply's Last-Modified-Version header, 9 in the table,
    // so the call can succeed although the body breaks off.
    return r ? "ok version " + std::to_string(*r) : describe(r.error());
  };

  struct Row {
    const char* name;
    // The lambdas have distinct types; std::function lets them share a column.
    std::function<std::string(const std::string&)> call;
    std::string reply;
    std::string outcome;
    std::size_t requests;
  };
  // The same broken body leads to different results depending on the status: 200 fails while
  // reading, 404 and 401 keep their usual meaning, 503 is retried, and 204 succeeds.
  const Row rows[] = {
      {"crossref 200", crossref, short_body_reply("200 OK"), "Http crossref read body", 1},
      {"crossref 404: no record, as without a body", crossref, short_body_reply("404 Not Found"), "ok no record", 1},
      {"crossref 503: retried by its status", crossref, short_body_reply("503 Service Unavailable"),
       "crossref upstream unavailable for 10.1000/x after 3 attempt(s): HTTP 503", 3},
      {"arxiv 200", arxiv, short_body_reply("200 OK"), "Http arxiv read body", 1},
      {"zotero pull 200", pull, short_body_reply("200 OK", "Last-Modified-Version: 7\r\n"), "Http zotero pull body", 1},
      {"zotero pull 401: refused by its status", pull, short_body_reply("401 Unauthorized"),
       CiteError(CiteError::ZoteroUnauthorised{}).message(), 1},
      {"zotero create 200", create, short_body_reply("200 OK"), "Http zotero create body", 1},
      {"zotero update 204: the body is not read", update,
       short_body_reply("204 No Content", "Last-Modified-Version: 9\r\n"), "ok version 9", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A server per row starts the connection count at zero.
    test_support::LoopbackHttpServer service(test_support::raw_reply(row.reply));
    EXPECT_EQ(row.call(service.base()), row.outcome);
    // Connections can stand for requests because the server closes each one after its short body,
    // so a retry has to open another.
    EXPECT_EQ(service.connections(), row.requests);
  }
}

}  // namespace
}  // namespace velmora::cite
