// Adding a citation against fake Crossref, arXiv, Open Library, Unpaywall
// and PDF services on 127.0.0.1, with the lock held, released and contested.
#include "velmora_cite/add_citation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/sha256.hpp"

namespace velmora::cite {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Twenty bytes that pass as a PDF, far below the fixture's size cap. The refused download in the
// tests below differs in starting with HTML.
const std::string kPdf = "%PDF-1.5\nbody\n%%EOF\n";

// Builds a record with one author, whose given name is fixed. The year sits two arrays deep, so
// 2020 becomes "issued":{"date-parts":[[2020]]}.
std::string crossref_answer(const std::string& title, const std::string& family, int year) {
  return json{{"message",
               {{"title", {title}},
                {"author", {{{"family", family}, {"given", "Jo"}}}},
                {"issued", {{"date-parts", {{year}}}}}}}}
      .dump();
}

class TempRoot : public test_support::TempDir {
 public:
  TempRoot() : TempDir("cite-add") {}
};

// A file that cannot be opened reads as an empty string, so a comparison with the expected bytes
// fails instead of throwing.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own library folder and its own server. Every service shares that one base URL
// and is told apart by path: /works/ for Crossref, /v2/ for Unpaywall, /api/query for arXiv and
// /api/books for Open Library. The request log therefore shows the order of calls across all of
// them.
class AddCitation : public ::testing::Test {
 protected:
  AddCitation() {
    auto client = make_fetcher_client("test@example.org", 10s);
    EXPECT_TRUE(client) << client.error();
    // Returns at once, so a pause made through it costs the test no time.
    auto no_wait = [](std::chrono::milliseconds, std::stop_token) {};
    // A folder that does not exist yet; the first locked open creates the library in it.
    runtime_.library_root = root_.path() / "library";
    runtime_.crossref_fetcher = std::make_shared<const CrossrefFetcher>(web_.base(), *client, 1ms, 0, no_wait);
    runtime_.arxiv_fetcher = std::make_shared<const ArxivFetcher>(web_.base(), 1ms, 0ms, *client, 0);
    runtime_.isbn_chain = std::make_shared<const IsbnChain>(
        std::make_shared<const OpenLibraryFetcher>(web_.base(), *client),
        std::make_shared<const GoogleBooksFetcher>(web_.base(), *client));
    runtime_.global_config.user.email.unpaywall = "me@example.org";
    settings_.unpaywall_base_url = web_.base();
    // 1,048,576 bytes.
    settings_.pdf_max_bytes = 1 << 20;
  }

  std::expected<AddedCitation, CiteError> add(const std::string& id, IdentifierKind kind, std::stop_token stop = {}) {
    return add_citation(runtime_, settings_, kind, id, stop);
  }
  // The citation added; fails the test on an error.
  AddedCitation added(const std::string& id, IdentifierKind kind) {
    // A failed expectation does not end the test, so an error yields an empty AddedCitation and
    // the caller carries on with an empty key.
    auto r = add(id, kind);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : AddedCitation{};
  }
  // Reads the entry back from disk, so the checks cover what was stored and not only what the call
  // returned.
  Entry entry(const std::string& key) {
    auto e = read_entry(runtime_.library_root, key);
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    return e ? *e : Entry{};
  }
  // Takes the lock and gives it back as the temporary dies at the end of the statement. It also
  // creates the library when there is none, and a failure of another kind counts as not free.
  bool lock_is_free() { return open_library_locked(runtime_.library_root).has_value(); }

  // Without `pdf_path` the Unpaywall lookup falls to the server's default 404. With one, only the
  // lookup's answer is set up here; the test must route the file itself.
  void serve_doi(const std::string& doi, const std::string& title, const std::string& pdf_path = "") {
    web_.route("/works/" + doi, {200, crossref_answer(title, "Smith", 2020)});
    if (pdf_path.empty()) return;
    web_.route("/v2/" + doi, {200, json{{"best_oa_location", {{"url_for_pdf", web_.base() + pdf_path}}}}.dump()});
  }

  // Declared first and so destroyed last: the folder is removed after the server and the runtime
  // are gone.
  TempRoot root_;
  test_support::ScriptedHttpServer web_{test_support::HttpReply{404}};
  CiteRuntime runtime_;
  AddCitationSettings settings_;
};

TEST_F(AddCitation, NewDoiIsStoredBareWithItsOpenAccessPdf) {
  serve_doi("10.1000/abc", "Alpha Study", "/files/a.pdf");
  web_.route("/files/a.pdf", {200, kPdf});

  // Blanks, the resolver prefix and capitals must all go before the lookup, since the route is
  // keyed by 10.1000/abc.
  AddedCitation r = added("  https://doi.org/10.1000/ABC ", IdentifierKind::Doi);
  EXPECT_EQ(r.audit_status, AuditStatus::Verified);
  EXPECT_TRUE(r.pdf_acquired);
  const std::string key = r.key;

  Entry e = entry(key);
  EXPECT_EQ(e.metadata.doi, "10.1000/abc");
  EXPECT_EQ(e.provenance.source_of_truth, SourceOfTruth::Crossref);
  // The stored path is relative to the library root, and the hash and size are those of the exact
  // bytes served.
  EXPECT_EQ(e.pdf, (Pdf{true, std::filesystem::path("pdfs") / (key + ".pdf"), common::sha256_hex(kPdf), kPdf.size(),
                              AcquiredFrom::DoiDownload}));
  EXPECT_EQ(slurp(runtime_.library_root / "pdfs" / (key + ".pdf")), kPdf);
  // The order matters: the record first, then the lookup with the address percent-encoded, then
  // the file.
  EXPECT_EQ(web_.targets(), (std::vector<std::string>{"/works/10.1000/abc", "/v2/10.1000/abc?email=me%40example.org",
                                                  "/files/a.pdf"}));
  EXPECT_TRUE(lock_is_free());

  // The same work again, in another spelling: found by the scan, no request.
  web_.clear_log();
  // An entry already held gives back its key with no audit status. The last field is false
  // although the entry has a PDF, because this call fetched none.
  EXPECT_EQ(added("doi:10.1000/ABC", IdentifierKind::Doi), (AddedCitation{key, std::nullopt, false}));
  EXPECT_TRUE(web_.targets().empty());
  EXPECT_TRUE(lock_is_free());
}

TEST_F(AddCitation, PdfIsLeftOutWhenTheLookupOrDownloadDoesNotYieldOne) {
  // `requests` is 2 when the lookup ends the search (Crossref, Unpaywall) and 3 when the download
  // was tried too. An empty `lookup` keeps the good answer from serve_doi.
  const struct {
    std::string name;
    test_support::HttpReply lookup;
    test_support::HttpReply pdf;
    std::size_t requests;
  } cases[] = {
      {"no location", {200, R"({"best_oa_location":null})"}, {200, kPdf}, 2},
      {"no pdf url", {200, R"({"best_oa_location":{"url_for_pdf":null}})"}, {200, kPdf}, 2},
      {"lookup 404", {404, "{}"}, {200, kPdf}, 2},
      {"lookup not JSON", {200, "<html>"}, {200, kPdf}, 2},
      {"empty body", {}, {200, ""}, 3},
      {"not a PDF", {}, {200, "<html>subscribe</html>"}, 3},
      {"download 403", {}, {403, kPdf}, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one library, so each needs its own DOI; a repeated one would be found as a
    // duplicate and make no request.
    const std::string doi = "10.2000/case" + std::to_string(n);
    const std::string pdf_path = "/files/" + std::to_string(n) + ".pdf";
    serve_doi(doi, "Case Study Number " + std::to_string(n), pdf_path);
    if (!c.lookup.body.empty()) web_.route("/v2/" + doi, c.lookup);
    web_.route(pdf_path, c.pdf);
    ++n;
    web_.clear_log();
    AddedCitation r = added(doi, IdentifierKind::Doi);
    // A missing PDF does not fail the add: the citation is still stored and verified.
    EXPECT_EQ(r.audit_status, AuditStatus::Verified);
    EXPECT_FALSE(r.pdf_acquired);
    const std::string key = r.key;
    EXPECT_EQ(entry(key).pdf, Pdf{});
    EXPECT_FALSE(std::filesystem::exists(runtime_.library_root / "pdfs" / (key + ".pdf")));
    // Looks at the whole folder, so a partial download left under another name would show as well.
    EXPECT_TRUE(std::filesystem::is_empty(runtime_.library_root / "pdfs"));
    EXPECT_EQ(web_.targets().size(), c.requests);
  }
}

TEST_F(AddCitation, NoContactAddressMeansNoUnpaywallRequest) {
  runtime_.global_config.user.email = {};
  // The lookup and the file are both ready to be served, so only the missing address can explain
  // why neither is requested.
  serve_doi("10.3000/x", "Quiet Paper", "/files/q.pdf");
  web_.route("/files/q.pdf", {200, kPdf});
  EXPECT_FALSE(added("10.3000/x", IdentifierKind::Doi).pdf_acquired);
  EXPECT_EQ(web_.targets(), std::vector<std::string>{"/works/10.3000/x"});

  // The default address stands in for a missing Unpaywall one.
  runtime_.global_config.user.email.default_ = "fallback@example.org";
  // Needs a new DOI, since 10.3000/x is now in the library and would be answered without a
  // request.
  serve_doi("10.3000/y", "Loud Paper", "/files/q.pdf");
  web_.clear_log();
  EXPECT_TRUE(added("10.3000/y", IdentifierKind::Doi).pdf_acquired);
  EXPECT_EQ(web_.targets()[1], "/v2/10.3000/y?email=fallback%40example.org");
}

TEST_F(AddCitation, UnresolvedIdentifiersAnswerTheirReasonAndReachNoUnpaywall) {
  // Each message repeats the identifier as it was typed, blanks included. The ISBN fails on its
  // check digit: the first twelve digits weighted 1, 3, 1, 3 and so on sum to 93, which calls for
  // 7, not 8.
  const struct {
    std::string name;
    std::string id;
    IdentifierKind kind;
    std::string message;
    std::vector<std::string> requests;
  } cases[] = {
      {"arxiv prefix only", "arXiv:", IdentifierKind::Arxiv, "empty identifier after normalisation: arXiv:", {}},
      {"blank doi", "   ", IdentifierKind::Doi, "empty identifier after normalisation:    ", {}},
      {"bad isbn-13", "978-0-306-40615-8", IdentifierKind::Isbn, "invalid ISBN: 978-0-306-40615-8", {}},
      {"unknown doi", "10.9/none", IdentifierKind::Doi, "fetcher returned no record for 10.9/none",
       {"/works/10.9/none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web_.clear_log();
    auto r = add(c.id, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CiteError::Kind::CitationUnresolved) << r.error().debug();
    EXPECT_EQ(r.error().message(), c.message);
    // The first three cases fail before any request; the unknown DOI stops after Crossref, with no
    // /v2/ lookup.
    EXPECT_EQ(web_.targets(), c.requests);
    EXPECT_TRUE(lock_is_free());
  }
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.library_root / "entries"));
}

TEST_F(AddCitation, IsbnAndArxivGoThroughTheirFetchers) {
  web_.route("/api/books",
             {200,
              R"({"ISBN:9780306406157":{"title":"Notes on Engines","authors":[{"name":"Ada Lovelace"}],)"
              R"("identifiers":{"isbn_13":["9780306406157"]}}})"});
  // The ten-digit form is converted: 0-306-40615-2 loses its check digit, gains the prefix 978 and
  // a new check digit 7, giving 9780306406157, the key in the answer above.
  Entry b = entry(added("0-306-40615-2", IdentifierKind::Isbn).key);
  EXPECT_EQ(b.metadata.isbn, "9780306406157");
  EXPECT_EQ(b.provenance.source_of_truth, SourceOfTruth::OpenLibrary);
  // The scan compares the digits of the stored ISBN.
  web_.clear_log();
  EXPECT_EQ(added("978-0-306-40615-7", IdentifierKind::Isbn).audit_status, std::nullopt);
  EXPECT_TRUE(web_.targets().empty());

  web_.route("/api/query",
             {200,
              "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>http://arxiv.org/abs/2101.00001v1</id>"
              "<published>2021-01-01T00:00:00Z</published><title>Graph Things</title>"
              "<author><name>Alan Turing</name></author></entry></feed>"});
  web_.clear_log();
  AddedCitation paper = added("arXiv:2101.00001", IdentifierKind::Arxiv);
  EXPECT_FALSE(paper.pdf_acquired);
  Entry p = entry(paper.key);
  // Stored without the version, although the feed's id ends in v1.
  EXPECT_EQ(p.metadata.arxiv_id, "2101.00001");
  EXPECT_EQ(p.provenance.source_of_truth, SourceOfTruth::Arxiv);
  // An arXiv record without a DOI asks Unpaywall nothing.
  ASSERT_EQ(web_.targets().size(), 1u);
  EXPECT_TRUE(web_.targets()[0].starts_with("/api/query?id_list=2101.00001"));
}

TEST_F(AddCitation, ABrokenEntryFileStopsEveryAdd) {
  ASSERT_TRUE(lock_is_free());  // creates the library
  std::ofstream(runtime_.library_root / "entries" / "broken.toml") << "this is [not toml";
  // The DOI would resolve, so the broken file alone can make the add fail.
  serve_doi("10.4000/z", "Zed");
  auto r = add("10.4000/z", IdentifierKind::Doi);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteError::Kind::TomlParse);
  // The scan of the entries comes before the fetch, so the failure costs no request.
  EXPECT_TRUE(web_.targets().empty());
  EXPECT_TRUE(lock_is_free());
}

TEST_F(AddCitation, ALockHeldElsewhereFailsAtOnceAndIsNeverTaken) {
  // The lock excludes a second holder even within one process, which is why the message below
  // names this process's own pid.
  auto holder = open_library_locked(runtime_.library_root);
  ASSERT_TRUE(holder);
  serve_doi("10.5000/l", "Locked Out");
  auto r = add("10.5000/l", IdentifierKind::Doi);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "library locked by another process (PID " + std::to_string(::getpid()) + ")");
  EXPECT_TRUE(web_.targets().empty());
  { auto drop = std::move(*holder); }
  // Moving the lock into a scope that ends released it, and the same add now goes through.
  EXPECT_EQ(added("10.5000/l", IdentifierKind::Doi).audit_status, AuditStatus::Verified);
}

TEST_F(AddCitation, TheLockIsHeldAcrossTheFetchAndReleasedWhenTheCallIsCancelled) {
  serve_doi("10.6000/slow", "Slow Answer");
  // The server keeps this answer back, so the first add stays inside its fetch while the test
  // looks at the lock.
  web_.hold("/works/10.6000/slow");
  std::stop_source stop;
  std::expected<AddedCitation, CiteError> first;
  std::thread call([&] { first = add("10.6000/slow", IdentifierKind::Doi, stop.get_token()); });
  // Once the request has arrived, the first add already holds the lock. Without this wait the
  // second add could take it first.
  web_.wait_for_a_request();

  // Another DOI, so the refusal comes from the lock and not from a duplicate.
  auto second = add("10.6000/other", IdentifierKind::Doi);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("library locked by another process")) << second.error().message();
  EXPECT_FALSE(lock_is_free());

  stop.request_stop();
  // `first` is written by the other thread and may be read only after the join. The answer is
  // still held back here, so it is the stop request that ends the call.
  call.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), CiteError::Kind::Cancelled);
  EXPECT_TRUE(lock_is_free());
  // The cancelled call left no entry behind.
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.library_root / "entries"));
  web_.release();
}

}  // namespace
}  // namespace velmora::cite
