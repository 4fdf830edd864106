// The open-access PDF download: what is linked, what is refused, and that a
// refusal leaves nothing behind (and an older file alone).
#include "velmora_cite/pdf_download.hpp"

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "velmora_cite/support.hpp"
#include "velmora_cite/unpaywall.hpp"
#include "velmora_common/sha256.hpp"

namespace velmora::cite {
namespace {

using testing::EnvGuard;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// 35 bytes long, which fits under kCap; the tests below use its size and hash as the expected
// result.
const std::string kPdf = "%PDF-1.7\n1 0 obj <<>> endobj\n%%EOF\n";
// Small enough that "/big.pdf", at 5 + 1024 = 1029 bytes, exceeds it.
constexpr std::uint64_t kCap = 256;

// A PDF host: fixed routes, every request's path logged.
class FakePdfHost {
 public:
  [[nodiscard]] std::string url(std::string_view path) const { return server_.url(path); }
  // The redirect target is requested from the same host and logged too, so one download may add
  // more than one path. Callers should compare counts before and after, not expect exactly one.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.path);
    return out;
  }

 private:
  static test_support::HttpReply answer(const test_support::HttpRequest& req) {
    using Reply = test_support::HttpReply;
    auto typed = [](int status, std::string body, const char* type) { return Reply{status, std::move(body), {{"Content-Type", type}}}; };
    if (req.method != "GET") return Reply{404, "", {}};
    if (req.path == "/ok.pdf") return typed(200, kPdf, "application/pdf");
    // The location is relative, so the client has to resolve it against the address it asked
    // first.
    if (req.path == "/moved") return Reply{302, "", {{"Location", "/ok.pdf"}}};
    if (req.path == "/loop") return Reply{302, "", {{"Location", "/loop"}}};
    if (req.path == "/empty") return typed(200, "", "application/pdf");
    if (req.path == "/page") return typed(200, "<html>paywall</html>", "text/html");
    // The body starts like a PDF, which leaves its size as the reason for refusal.
    if (req.path == "/big.pdf") return typed(200, "%PDF-" + std::string(kCap * 4, 'x'), "application/pdf");
    // The body is a complete PDF with the right content type, so the status alone has to rule it
    // out.
    if (req.path == "/gone") return typed(404, kPdf, "application/pdf");
    return Reply{404, "", {}};
  }

  test_support::LoopbackHttpServer server_{answer};
};

// The transport cite_add uses for both of its requests.
UnpaywallClient client_with_cap(std::uint64_t cap) {
  // The first address is the client's own API endpoint, which these tests do not call; they borrow
  // the client's HTTP transport through http().
  auto c = make_unpaywall_client({"http://127.0.0.1:1", "me@x.org", kUnpaywallTimeout, cap});
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

// Counting directory entries reveals a leftover temporary file whatever its name is.
std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(PdfDownload, LinksAPdfDirectlyOrAfterARedirect) {
  FakePdfHost host;
  TempDir dir;
  const auto client = client_with_cap(kCap);
  for (const char* path : {"/ok.pdf", "/moved"}) {
    SCOPED_TRACE(path);
    const auto target = dir.path() / "k.pdf";
    // The older file shows that a successful download replaces what was there.
    write_file(target, "an older file");
    auto got = download_pdf(client.http(), host.url(path), target, kCap);
    ASSERT_TRUE(got) << got.error().message();
    // The streamed reason is evaluated just when the assertion fails, and then the result does
    // hold a PdfNotLinked.
    ASSERT_TRUE(std::holds_alternative<DownloadedPdf>(*got)) << std::get<PdfNotLinked>(*got).reason;
    // Hash and size must describe the final PDF, also when a redirect came first.
    EXPECT_EQ(std::get<DownloadedPdf>(*got), (DownloadedPdf{common::sha256_hex(kPdf), kPdf.size()}));
    EXPECT_EQ(slurp(target), kPdf);
    EXPECT_EQ(files_in(dir.path()), 1u) << "no temporary file stays behind";
  }
}

TEST(PdfDownload, RefusalsLinkNothingAndKeepTheOlderFile) {
  FakePdfHost host;
  TempDir dir;
  const auto client = client_with_cap(kCap);
  const struct {
    std::string name;
    std::string url;
    // Says whether the fake host should see a request. The unreachable address and the strings
    // that are not HTTP addresses must leave its log unchanged.
    bool requested;
  } cases[] = {
      {"empty body", host.url("/empty"), true},
      {"not a PDF", host.url("/page"), true},
      {"over the cap", host.url("/big.pdf"), true},
      {"404 with a PDF body", host.url("/gone"), true},
      {"redirect loop", host.url("/loop"), true},
      {"unreachable", "http://127.0.0.1:1/x.pdf", false},
      {"ftp", "ftp://127.0.0.1/x.pdf", false},
      {"file", "file:///etc/passwd", false},
      {"not a URL", "see the publisher", false},
  };
  const auto target = dir.path() / "k.pdf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, so a file damaged in one row cannot affect the next.
    write_file(target, "an older file");
    const auto before = host.paths().size();
    auto got = download_pdf(client.http(), c.url, target, kCap);
    // A refusal is a successful call that returns PdfNotLinked with a reason; the error side is
    // kept for trouble with the library's files.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(std::holds_alternative<PdfNotLinked>(*got));
    EXPECT_EQ(slurp(target), "an older file");
    EXPECT_EQ(files_in(dir.path()), 1u);
    EXPECT_EQ(host.paths().size() > before, c.requested);
  }
}

TEST(PdfDownload, CapIsCheckedEvenWhenTheTransportHasNone) {
  FakePdfHost host;
  TempDir dir;
  const auto client = client_with_cap(0);  // no transport cap
  // The limit is 34 bytes for a 35-byte body, so one byte too many is enough to refuse it. The
  // transport lets the whole body through, which leaves the check to download_pdf itself.
  auto got = download_pdf(client.http(), host.url("/ok.pdf"), dir.path() / "k.pdf", kPdf.size() - 1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<PdfNotLinked>(*got));
  EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(PdfDownload, UnwritableTargetIsALibraryIoError) {
  FakePdfHost host;
  TempDir dir;
  const auto client = client_with_cap(kCap);
  // The download itself would succeed, but the target's parent directory does not exist. That is
  // an error of kind Io, not a PdfNotLinked.
  auto got = download_pdf(client.http(), host.url("/ok.pdf"), dir.path() / "missing" / "k.pdf", kCap);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CiteError::Kind::Io);
}

TEST(PdfDownload, CapSetting) {
  // A setting that is not a positive whole number gives the default. Zero does not switch the
  // limit off, and "12MB" is rejected as a whole, not read as 12.
  const struct {
    std::optional<std::string> value;
    std::uint64_t cap;
  } cases[] = {
      {std::nullopt, kDefaultPdfMaxBytes}, {"", kDefaultPdfMaxBytes},   {"1048576", 1048576},
      {"0", kDefaultPdfMaxBytes},         {"-5", kDefaultPdfMaxBytes}, {"12MB", kDefaultPdfMaxBytes},
  };
  // Pins the default at 209715200 bytes.
  EXPECT_EQ(kDefaultPdfMaxBytes, 200u * 1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EnvGuard env;
    // An unset variable and an empty one are separate rows, so both routes to the default are
    // tried.
    if (c.value) env.set(kPdfMaxBytesEnv, *c.value);
    else env.unset(kPdfMaxBytesEnv);
    EXPECT_EQ(pdf_max_bytes_setting(), c.cap);
  }
}

}  // namespace
}  // namespace velmora::cite
