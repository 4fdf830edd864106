// The open-access PDF download: what is linked, what is refused, and that a
// refusal leaves nothing behind (and an older file alone).
#include "velmora_cite/pdf_download.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <mutex>
#include <thread>

#include "velmora_cite/unpaywall.hpp"
#include "velmora_common/hex.hpp"
#include "velmora_cite/support.hpp"

namespace velmora::cite {
namespace {

using testing::EnvGuard;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

const std::string kPdf = "%PDF-1.7\n1 0 obj <<>> endobj\n%%EOF\n";
constexpr std::uint64_t kCap = 256;

std::string sha256_of(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return common::hex_lower(std::span<const std::uint8_t>(d, n));
}

// A PDF host: fixed routes, every request's path logged.
class FakePdfHost {
 public:
  FakePdfHost() {
    auto logged = [this](auto handler) {
      return [this, handler](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mutex_);
          paths_.push_back(req.path);
        }
        handler(res);
      };
    };
    server_.Get("/ok.pdf", logged([](httplib::Response& res) { res.set_content(kPdf, "application/pdf"); }));
    server_.Get("/moved", logged([](httplib::Response& res) { res.set_redirect("/ok.pdf"); }));
    server_.Get("/loop", logged([](httplib::Response& res) { res.set_redirect("/loop"); }));
    server_.Get("/empty", logged([](httplib::Response& res) { res.set_content("", "application/pdf"); }));
    server_.Get("/page", logged([](httplib::Response& res) { res.set_content("<html>paywall</html>", "text/html"); }));
    server_.Get("/big.pdf", logged([](httplib::Response& res) {
      res.set_content("%PDF-" + std::string(kCap * 4, 'x'), "application/pdf");
    }));
    server_.Get("/gone", logged([](httplib::Response& res) {
      res.status = 404;
      res.set_content(kPdf, "application/pdf");
    }));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakePdfHost() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
  int port_ = 0;
};

// The transport cite_add uses for both of its requests.
UnpaywallClient client_with_cap(std::uint64_t cap) {
  auto c = make_unpaywall_client({"http://127.0.0.1:1", "me@x.org", kUnpaywallTimeout, cap});
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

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
    write_file(target, "an older file");
    auto got = download_pdf(client.http(), host.url(path), target, kCap);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(std::holds_alternative<DownloadedPdf>(*got)) << std::get<PdfNotLinked>(*got).reason;
    EXPECT_EQ(std::get<DownloadedPdf>(*got), (DownloadedPdf{sha256_of(kPdf), kPdf.size()}));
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
    write_file(target, "an older file");
    const auto before = host.paths().size();
    auto got = download_pdf(client.http(), c.url, target, kCap);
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
  auto got = download_pdf(client.http(), host.url("/ok.pdf"), dir.path() / "k.pdf", kPdf.size() - 1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<PdfNotLinked>(*got));
  EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(PdfDownload, UnwritableTargetIsALibraryIoError) {
  FakePdfHost host;
  TempDir dir;
  const auto client = client_with_cap(kCap);
  auto got = download_pdf(client.http(), host.url("/ok.pdf"), dir.path() / "missing" / "k.pdf", kCap);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CiteError::Kind::Io);
}

TEST(PdfDownload, CapSetting) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t cap;
  } cases[] = {
      {std::nullopt, kDefaultPdfMaxBytes}, {"", kDefaultPdfMaxBytes},   {"1048576", 1048576},
      {"0", kDefaultPdfMaxBytes},         {"-5", kDefaultPdfMaxBytes}, {"12MB", kDefaultPdfMaxBytes},
  };
  EXPECT_EQ(kDefaultPdfMaxBytes, 200u * 1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EnvGuard env;
    if (c.value) env.set(kPdfMaxBytesEnv, *c.value);
    else env.unset(kPdfMaxBytesEnv);
    EXPECT_EQ(pdf_max_bytes_setting(), c.cap);
  }
}

}  // namespace
}  // namespace velmora::cite
