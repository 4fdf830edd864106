// cite_add against fake Crossref, arXiv, Open Library, Unpaywall and PDF
// services on 127.0.0.1, with the lock held, released and contested.
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "velmora_daemon/mcp/tools/cite_add.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "test_support.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/sha256.hpp"
#include "velmora_daemon/mcp/router.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kPdf = "%PDF-1.5\nbody\n%%EOF\n";

// Crossref sends the title as a list and the year as a list of lists, so the extra braces build
// arrays: 2020 goes out as date-parts [[2020]].
std::string crossref_answer(const std::string& title, const std::string& family, int year) {
  return json{{"message",
               {{"title", {title}},
                {"author", {{{"family", family}, {"given", "Jo"}}}},
                {"issued", {{"date-parts", {{year}}}}}}}}
      .dump();
}

// One fake host for every service: answers by exact path (query left
// out), logs each request's full target, and can hold one path until the
// test opens the gate.
class FakeWeb {
 public:
  // A default Reply is a 200 with an empty body. The table of PDF cases below relies on that: an
  // empty lookup body there means "keep the lookup serve_doi set up".
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // a redirect when set
  };

  // The handler may run on the server's side as soon as server_ exists. Members are built in
  // declaration order, so the mutex, routes and gates are ready by then.
  FakeWeb() : server_([this](const test_support::HttpRequest& req) { return answer(req); }) {}
  // The destructor body runs before any member is destroyed, so a handler still blocked in
  // answer() is let go before server_ is torn down.
  ~FakeWeb() { gate_.open(); }
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  // Holds one path at a time; a second call replaces the first. Set it before the request is sent,
  // because answer() decides whether to wait while it looks up the route.
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_path_ = path;
  }
  void release() { gate_.open(); }
  // Returns once a request to any path has come in. answer() logs before it opens arrived_, so the
  // log already has that request.
  void wait_for_a_request() { arrived_.wait(); }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  [[nodiscard]] std::string base() const { return server_.base(); }

 private:
  // Copies the route under the lock and waits without it, so the test can still read the log or
  // add routes while a reply is held back. A path with no route answers 404 with an empty body.
  test_support::HttpReply answer(const test_support::HttpRequest& req) {
    Reply reply{404, "", ""};
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      // The log keeps the full target so tests can check the query, while routes and the held path
      // are matched on the path alone.
      log_.push_back(req.target);
      if (auto it = routes_.find(req.path); it != routes_.end()) reply = it->second;
      hold = req.path == held_path_;
    }
    arrived_.open();
    if (hold) gate_.wait();
    test_support::HttpReply res{reply.status, reply.body, {}};
    if (!reply.location.empty()) res.headers.emplace_back("Location", reply.location);
    return res;
  }

  std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> log_;
  std::string held_path_;
  testing::Gate gate_;
  testing::Gate arrived_;
  test_support::LoopbackHttpServer server_;  // last: stops before the state it reads
};

class TempRoot : public test_support::TempDir {
 public:
  TempRoot() : TempDir("cite-add") {}
};

// Reads in binary so the bytes can be compared exactly. A file that can't be opened reads as an
// empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every fetcher and the Unpaywall base URL point at web_, so web_.log() shows in one list, in
// order, which services a call reached. Tests use that list to prove that a step was skipped.
class CiteAddTest : public ::testing::Test {
 protected:
  CiteAddTest() {
    auto client = cite::make_fetcher_client("test@example.org", 10s);
    EXPECT_TRUE(client) << client.error();
    // Takes a duration and a stop token and returns at once, so the Crossref fetcher spends no
    // real time in its wait callback.
    auto no_wait = [](std::chrono::milliseconds, std::stop_token) {};
    runtime_.library_root = root_.path() / "library";
    runtime_.crossref_fetcher = std::make_shared<const cite::CrossrefFetcher>(web_.base(), *client, 1ms, 0, no_wait);
    runtime_.arxiv_fetcher = std::make_shared<const cite::ArxivFetcher>(web_.base(), 1ms, 0ms, *client, 0);
    // Both book services share the one host and are told apart only by path.
    runtime_.isbn_chain = std::make_shared<const cite::IsbnChain>(
        std::make_shared<const cite::OpenLibraryFetcher>(web_.base(), *client),
        std::make_shared<const cite::GoogleBooksFetcher>(web_.base(), *client));
    // Needed for any PDF: with neither this nor a default address, cite_add skips the Unpaywall
    // lookup, as NoContactAddressMeansNoUnpaywallRequest shows.
    runtime_.global_config.user.email.unpaywall = "me@example.org";
    settings_.unpaywall_base_url = web_.base();
    // 1 << 20 is 1,048,576 bytes, far above the 20 bytes of kPdf, so the size cap decides nothing
    // in these tests.
    settings_.pdf_max_bytes = 1 << 20;
  }

  // The default token belongs to no stop source, so it can't be triggered; only the cancellation
  // test passes a real one.
  ToolOutcome add(const std::string& id, CiteAddIdType type, std::stop_token stop = {}) {
    return run_cite_add(runtime_, settings_, CiteAddArgs{id, type}, stop);
  }
  // The answer as JSON; fails the test on an error.
  json added(const std::string& id, CiteAddIdType type) {
    auto r = add(id, type);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? json::parse(r->text) : json();
  }
  cite::Entry entry(const std::string& key) {
    auto e = cite::read_entry(runtime_.library_root, key);
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    return e ? *e : cite::Entry{};
  }
  // Takes the lock and drops it again at the end of the expression, so asking doesn't leave the
  // library locked. Any failure to open the library also reads as "not free".
  bool lock_is_free() { return cite::open_library_locked(runtime_.library_root).has_value(); }

  // Sets up the Crossref record and, given a pdf_path, the Unpaywall answer that points to it. The
  // PDF itself is not routed; the caller does that. Without a pdf_path the lookup gets a 404.
  void serve_doi(const std::string& doi, const std::string& title, const std::string& pdf_path = "") {
    web_.route("/works/" + doi, {200, crossref_answer(title, "Smith", 2020), ""});
    if (pdf_path.empty()) return;
    web_.route("/v2/" + doi, {200, json{{"best_oa_location", {{"url_for_pdf", web_.base() + pdf_path}}}}.dump(), ""});
  }

  TempRoot root_;
  // Declared before runtime_, so it is destroyed after it and the fixture's fetchers go before the
  // host they talk to.
  FakeWeb web_;
  cite::CiteRuntime runtime_;
  CiteAddSettings settings_;
};

TEST_F(CiteAddTest, NewDoiIsStoredBareWithItsOpenAccessPdf) {
  serve_doi("10.1000/abc", "Alpha Study", "/files/a.pdf");
  web_.route("/files/a.pdf", {200, kPdf, ""});

  // Spaces, the doi.org prefix and capitals are all removed before the fetch: the request and the
  // stored entry both carry 10.1000/abc.
  json r = added("  https://doi.org/10.1000/ABC ", CiteAddIdType::Doi);
  EXPECT_EQ(r["audit_status"], "verified");
  EXPECT_EQ(r["pdf_acquired"], true);
  const std::string key = r["key"];
  // Comparing the whole dump also proves there is no extra field. The JSON library sorts object
  // keys, so the order they are written in here doesn't matter.
  EXPECT_EQ(r.dump(), json({{"audit_status", "verified"}, {"key", key}, {"pdf_acquired", true}}).dump());

  cite::Entry e = entry(key);
  EXPECT_EQ(e.metadata.doi, "10.1000/abc");
  EXPECT_EQ(e.provenance.source_of_truth, cite::SourceOfTruth::Crossref);
  // The path is stored relative to the library root; the digest and size must describe the bytes
  // on disk, which the next check reads back.
  EXPECT_EQ(e.pdf, (cite::Pdf{true, std::filesystem::path("pdfs") / (key + ".pdf"), common::sha256_hex(kPdf), kPdf.size(),
                              cite::AcquiredFrom::DoiDownload}));
  EXPECT_EQ(slurp(runtime_.library_root / "pdfs" / (key + ".pdf")), kPdf);
  // Fixes the order as well as the set: the record, then the PDF lookup, then the download. The @
  // of the address is sent as %40.
  EXPECT_EQ(web_.log(), (std::vector<std::string>{"/works/10.1000/abc", "/v2/10.1000/abc?email=me%40example.org",
                                                  "/files/a.pdf"}));
  EXPECT_TRUE(lock_is_free());

  // The same work again, in another spelling: found by the scan, no request.
  web_.clear_log();
  json again = added("doi:10.1000/ABC", CiteAddIdType::Doi);
  EXPECT_EQ(again.dump(), json({{"audit_status", "existing"}, {"key", key}, {"pdf_acquired", false}}).dump());
  EXPECT_TRUE(web_.log().empty());
  EXPECT_TRUE(lock_is_free());
}

TEST_F(CiteAddTest, PdfIsLeftOutWhenTheLookupOrDownloadDoesNotYieldOne) {
  // Two requests are the record and the lookup; a third means the download was tried. The 403 case
  // still carries a valid PDF body, so it shows that the status alone is enough to refuse it.
  const struct {
    std::string name;
    FakeWeb::Reply lookup;
    FakeWeb::Reply pdf;
    std::size_t requests;
  } cases[] = {
      {"no location", {200, R"({"best_oa_location":null})", ""}, {200, kPdf, ""}, 2},
      {"no pdf url", {200, R"({"best_oa_location":{"url_for_pdf":null}})", ""}, {200, kPdf, ""}, 2},
      {"lookup 404", {404, "{}", ""}, {200, kPdf, ""}, 2},
      {"lookup not JSON", {200, "<html>", ""}, {200, kPdf, ""}, 2},
      {"empty body", {}, {200, "", ""}, 3},
      {"not a PDF", {}, {200, "<html>subscribe</html>", ""}, 3},
      {"download 403", {}, {403, kPdf, ""}, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own DOI, because a repeated one would be answered "existing" from the
    // library with no request at all.
    const std::string doi = "10.2000/case" + std::to_string(n);
    const std::string pdf_path = "/files/" + std::to_string(n) + ".pdf";
    serve_doi(doi, "Case Study Number " + std::to_string(n), pdf_path);
    // Must come after serve_doi, since it replaces the lookup route set there.
    if (!c.lookup.body.empty()) web_.route("/v2/" + doi, c.lookup);
    web_.route(pdf_path, c.pdf);
    ++n;
    web_.clear_log();
    json r = added(doi, CiteAddIdType::Doi);
    EXPECT_EQ(r["audit_status"], "verified");
    EXPECT_EQ(r["pdf_acquired"], false);
    const std::string key = r["key"];
    EXPECT_EQ(entry(key).pdf, cite::Pdf{});
    EXPECT_FALSE(std::filesystem::exists(runtime_.library_root / "pdfs" / (key + ".pdf")));
    // The library is shared by all the cases, so an empty directory also shows that no earlier
    // case left a partial file behind.
    EXPECT_TRUE(std::filesystem::is_empty(runtime_.library_root / "pdfs"));
    EXPECT_EQ(web_.log().size(), c.requests);
  }
}

TEST_F(CiteAddTest, NoContactAddressMeansNoUnpaywallRequest) {
  runtime_.global_config.user.email = {};
  serve_doi("10.3000/x", "Quiet Paper", "/files/q.pdf");
  web_.route("/files/q.pdf", {200, kPdf, ""});
  json r = added("10.3000/x", CiteAddIdType::Doi);
  EXPECT_EQ(r["pdf_acquired"], false);
  // The lookup and the PDF are both routed, so a request to either would be logged; only the
  // record was asked for.
  EXPECT_EQ(web_.log(), std::vector<std::string>{"/works/10.3000/x"});

  // The default address stands in for a missing Unpaywall one.
  runtime_.global_config.user.email.default_ = "fallback@example.org";
  serve_doi("10.3000/y", "Loud Paper", "/files/q.pdf");
  web_.clear_log();
  EXPECT_EQ(added("10.3000/y", CiteAddIdType::Doi)["pdf_acquired"], true);
  // Index 0 is the Crossref record and index 1 the lookup, which now carries the default address.
  EXPECT_EQ(web_.log()[1], "/v2/10.3000/y?email=fallback%40example.org");
}

TEST_F(CiteAddTest, UnresolvedIdentifiersAnswerTheirReasonAndReachNoUnpaywall) {
  // The ISBN case fails on its check digit: the first twelve digits weighted 1, 3, 1, 3 and so on
  // sum to 93, which calls for 7, not 8. The messages quote the identifier as it was given, so the
  // blank DOI keeps its three spaces after the colon.
  const struct {
    std::string name;
    std::string id;
    CiteAddIdType type;
    std::string message;
    std::vector<std::string> requests;
  } cases[] = {
      {"arxiv prefix only", "arXiv:", CiteAddIdType::Arxiv, "empty identifier after normalisation: arXiv:", {}},
      {"blank doi", "   ", CiteAddIdType::Doi, "empty identifier after normalisation:    ", {}},
      {"bad isbn-13", "978-0-306-40615-8", CiteAddIdType::Isbn, "invalid ISBN: 978-0-306-40615-8", {}},
      {"unknown doi", "10.9/none", CiteAddIdType::Doi, "fetcher returned no record for 10.9/none",
       {"/works/10.9/none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web_.clear_log();
    auto r = add(c.id, c.type);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kind_error(-32603, c.message, "cite_add_unresolved"));
    // Identifiers that fail to normalise cause no request; only the well-formed but unknown DOI
    // reaches Crossref.
    EXPECT_EQ(web_.log(), c.requests);
    EXPECT_TRUE(lock_is_free());
  }
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.library_root / "entries"));
}

TEST_F(CiteAddTest, IsbnAndArxivGoThroughTheirFetchers) {
  web_.route("/api/books",
             {200,
              R"({"ISBN:9780306406157":{"title":"Notes on Engines","authors":[{"name":"Ada Lovelace"}],)"
              R"("identifiers":{"isbn_13":["9780306406157"]}}})",
              ""});
  // An ISBN-10 is stored as 13 digits: 978 goes in front of 030640615 and the check digit is
  // worked out again, turning 2 into 7.
  json book = added("0-306-40615-2", CiteAddIdType::Isbn);
  cite::Entry b = entry(book["key"]);
  EXPECT_EQ(b.metadata.isbn, "9780306406157");
  EXPECT_EQ(b.provenance.source_of_truth, cite::SourceOfTruth::OpenLibrary);
  // The scan compares the digits of the stored ISBN.
  web_.clear_log();
  EXPECT_EQ(added("978-0-306-40615-7", CiteAddIdType::Isbn)["audit_status"], "existing");
  EXPECT_TRUE(web_.log().empty());

  // The feed's id ends in v1, but the stored arxiv_id has no version suffix.
  web_.route("/api/query",
             {200,
              "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>http://arxiv.org/abs/2101.00001v1</id>"
              "<published>2021-01-01T00:00:00Z</published><title>Graph Things</title>"
              "<author><name>Alan Turing</name></author></entry></feed>",
              ""});
  web_.clear_log();
  json paper = added("arXiv:2101.00001", CiteAddIdType::Arxiv);
  EXPECT_EQ(paper["pdf_acquired"], false);
  cite::Entry p = entry(paper["key"]);
  EXPECT_EQ(p.metadata.arxiv_id, "2101.00001");
  EXPECT_EQ(p.provenance.source_of_truth, cite::SourceOfTruth::Arxiv);
  // An arXiv record without a DOI asks Unpaywall nothing.
  ASSERT_EQ(web_.log().size(), 1u);
  // Only the start is compared, which leaves the fetcher free to add further query parameters.
  EXPECT_TRUE(web_.log()[0].starts_with("/api/query?id_list=2101.00001"));
}

TEST_F(CiteAddTest, ABrokenEntryFileStopsEveryAdd) {
  ASSERT_TRUE(lock_is_free());  // creates the library
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before cite_add scans the directory.
  std::ofstream(runtime_.library_root / "entries" / "broken.toml") << "this is [not toml";
  serve_doi("10.4000/z", "Zed");
  auto r = add("10.4000/z", CiteAddIdType::Doi);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32603);
  EXPECT_EQ(r.error().data, json({{"kind", "cite_internal"}}));
  EXPECT_TRUE(r.error().message.starts_with("TOML parse error in ")) << r.error().message;
  // The scan for an existing entry runs before the fetch, so the broken file ends the call
  // although the DOI is routed.
  EXPECT_TRUE(web_.log().empty());
  EXPECT_TRUE(lock_is_free());
}

TEST_F(CiteAddTest, ALockHeldElsewhereFailsAtOnceAndIsNeverTaken) {
  auto holder = cite::open_library_locked(runtime_.library_root);
  ASSERT_TRUE(holder);
  serve_doi("10.5000/l", "Locked Out");
  auto r = add("10.5000/l", CiteAddIdType::Doi);
  ASSERT_FALSE(r);
  // The lock is held by this same process, so the reported PID is the test's own; a second open
  // conflicts even within one process.
  EXPECT_EQ(r.error(), kind_error(-32603, "library locked by another process (PID " + std::to_string(::getpid()) + ")",
                                  "cite_internal"));
  EXPECT_TRUE(web_.log().empty());
  { auto drop = std::move(*holder); }
  // Moving the lock into the inner scope above released it, and the same call now goes through.
  EXPECT_EQ(added("10.5000/l", CiteAddIdType::Doi)["audit_status"], "verified");
}

TEST_F(CiteAddTest, TheLockIsHeldAcrossTheFetchAndReleasedWhenTheCallIsCancelled) {
  serve_doi("10.6000/slow", "Slow Answer");
  web_.hold("/works/10.6000/slow");
  std::stop_source stop;
  // Written by the thread and read only after join(), so it needs no lock of its own.
  ToolOutcome first;
  std::thread call([&] { first = add("10.6000/slow", CiteAddIdType::Doi, stop.get_token()); });
  // Once a request has arrived, the first call is inside its fetch and must already hold the lock.
  // Without this wait the second call could get there first.
  web_.wait_for_a_request();

  // Uses another DOI to show that the refusal comes from the library lock and not from the
  // identifier.
  auto second = add("10.6000/other", CiteAddIdType::Doi);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message.starts_with("library locked by another process")) << second.error().message;
  EXPECT_FALSE(lock_is_free());

  stop.request_stop();
  // The reply is still held back here, so join() can return only because the stop request ended
  // the fetch.
  call.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), plain_error(-32603, "request cancelled"));
  EXPECT_TRUE(lock_is_free());
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.library_root / "entries"));
  web_.release();
}

TEST(CiteAddTool, AnswersThroughTheRoute) {
  TempRoot root;
  auto server = make_mcp_server(root.path() / "library", {});
  auto runtime = std::make_shared<cite::CiteRuntime>();
  runtime->library_root = root.path() / "library";
  server->cite = runtime;
  // No fetcher is reached: the ISBN does not normalise.
  CallContext ctx{server, RequestContext{1, {}, nullptr}, "cite_add",
                  ToolArguments{json{{"id", "12345"}, {"id_type", "isbn"}}, {}}, false};
  auto r = call_tool_route(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kind_error(-32603, "invalid ISBN: 12345", "cite_add_unresolved"));

  // The type name is case-sensitive. "ISBN" is refused while the arguments are decoded, with
  // -32602 and no data, whereas the bad number above got as far as the tool and answered -32603
  // with a kind.
  ctx.arguments = ToolArguments{json{{"id", "12345"}, {"id_type", "ISBN"}}, {}};
  r = call_tool_route(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_FALSE(r.error().data.has_value());
}

}  // namespace
}  // namespace velmora::daemon::mcp
