/*
 * Tests the updater from manifest to verified archive against a fake release channel with a key
 * made for the test. The path is the same throughout: create an Updater with a base address and
 * public key, let check_for_update read latest.json, then pass its result to download_and_verify,
 * which fetches the archive and its signature. The fixture's manifest and publish set up the
 * channel, and single tests then replace one route or value to provoke one failure. Errors come
 * back as values whose kind and message are checked.
 */
#include "velmora_update/updater.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "test_support.hpp"
#include "velmora_common/sha256.hpp"

namespace velmora::update {
namespace {

using common::sha256_hex;

using testing::FakeService;
using test_support::ScopedLogCapture;

class ReleaseChannel : public ::testing::Test {
 protected:
  // Trusts the fixture's own key, so only what key signs passes verification.
  UpdaterOptions options() const {
    UpdaterOptions o;
    o.public_key = key.public_bytes();
    return o;
  }
  // An empty base stands for the fake channel, so a test of a truly empty address has to call
  // Updater::create itself.
  Updater updater(std::string base = {}) const {
    auto u = Updater::create(base.empty() ? channel.base() : base, options());
    EXPECT_TRUE(u.has_value());
    return std::move(*u);
  }
  // Digest and size describe the fixture's tarball, whatever the channel really serves; an empty
  // sha256 means the true digest. The version goes into the file name unchanged, so v0.2.0 gives
  // velmora-v0.2.0.tar.gz.
  void manifest(const std::string& version, const std::string& triple = std::string(kTargetTriple),
                const std::string& sha256 = "") {
    channel.route("/latest.json", 200,
                  R"({"version":")" + version + R"(","git_sha":"0123abc","targets":{")" + triple +
                      R"(":{"tarball":"velmora-)" + version + R"(.tar.gz","sig":"velmora.sig","sha256":")" +
                      (sha256.empty() ? sha256_hex(tarball) : sha256) + R"(","size":)" +
                      std::to_string(tarball.size()) + "}}}",
                  "application/json");
  }
  // A newer release whose files are served as given.
  void publish(const std::string& served_tarball, const std::string& sig, const std::string& sha256 = "") {
    manifest("0.2.0", std::string(kTargetTriple), sha256);
    channel.route("/velmora-0.2.0.tar.gz", 200, served_tarball);
    channel.route("/velmora.sig", 200, sig);
  }
  // Goes through the check first, because the download needs the addresses and digest from its
  // result. Call publish before this.
  std::expected<std::string, UpdateError> download() const {
    auto u = updater();
    auto info = u.check_for_update();
    EXPECT_TRUE(info.has_value() && info->has_value());
    return u.download_and_verify(**info);
  }

  FakeService channel;
  testing::TestKey key;
  std::string tarball = testing::make_tarball({testing::file("velmora-daemon", "new daemon")});
};

TEST_F(ReleaseChannel, NewerReleaseWithArtifactGivesUpdateInfo) {
  manifest("v0.2.0");
  // The added slash must not end up doubled in the addresses expected below.
  auto info = updater(channel.base() + "/").check_for_update();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  ASSERT_TRUE(info->has_value());
  // The prefix is dropped from the version shown, while the file address keeps the manifest's
  // spelling.
  EXPECT_EQ((*info)->version_text(), "0.2.0");
  EXPECT_EQ((*info)->tarball_url, channel.base() + "/velmora-v0.2.0.tar.gz");
  EXPECT_EQ((*info)->signature_url, channel.base() + "/velmora.sig");
  EXPECT_EQ((*info)->expected_sha256, sha256_hex(tarball));
  auto seen = channel.seen();
  // A check reads the manifest only; neither the archive nor the signature is fetched yet.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/latest.json");
  EXPECT_TRUE(seen[0].header("User-Agent").starts_with("velmora-daemon/0.1.2 (self-update; +"));
}

TEST_F(ReleaseChannel, ReleasesThatAreNotNewerGiveNoUpdate) {
  struct Row {
    std::string version;
    bool newer;
  };
  // A version that cannot be parsed, such as next, is a normal answer of no update, not an error.
  // Build metadata on the running version counts as newer.
  for (const Row& row : {Row{"0.1.2", false}, Row{"0.1.2-rc.1", false}, Row{"0.1.1", false}, Row{"next", false},
                         Row{"0.1.2+build.7", true}}) {
    SCOPED_TRACE(row.version);
    ScopedLogCapture logs;
    manifest(row.version);
    auto info = updater().check_for_update();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->has_value(), row.newer);
    if (!row.newer) {
      // The log repeats the remote version as the manifest wrote it, even when it does not parse.
      EXPECT_EQ(logs->find("DEBUG velmora_daemon::update: already up-to-date"),
                "DEBUG velmora_daemon::update: already up-to-date current=0.1.2 remote=" + row.version);
    }
  }
}

TEST_F(ReleaseChannel, CheckFailures) {
  struct Row {
    std::string name;
    std::function<void(FakeService&)> serve;
    UpdateErrorKind kind;
    std::string says;
  };
  auto body = [](std::string json) {
    // Captures the text by value, since the returned function runs after body has returned.
    return [json](FakeService& s) { s.route("/latest.json", 200, json, "application/json"); };
  };
  const std::string art = R"({"tarball":"t","sig":"s","sha256":"a","size":1})";
  // An artifact for another platform only is an error of its own kind, while bad JSON, a bad
  // member and a bad status all count as network errors. The negative size sits under the target
  // t, not this machine's triple, and still fails: the whole manifest has to decode before a
  // target is picked. A repeated member is refused instead of letting the last one win.
  const std::vector<Row> rows = {
      {"no artifact for this triple",
       body(R"({"version":"0.2.0","git_sha":"a","targets":{"x86_64-pc-windows-gnu":)" + art + "}}"),
       UpdateErrorKind::NoArtifact, "no release artifact found for target triple x86_64-unknown-linux-gnu"},
      {"missing git_sha", body(R"({"version":"0.2.0","targets":{}})"), UpdateErrorKind::Network,
       "network error: error decoding response body: missing field `git_sha`"},
      {"negative size",
       body(R"({"version":"0.2.0","git_sha":"a","targets":{"t":{"tarball":"t","sig":"s","sha256":"a","size":-4}}})"),
       UpdateErrorKind::Network, "network error: error decoding response body"},
      {"duplicate member", body(R"({"version":"0.2.0","version":"0.3.0","git_sha":"a","targets":{}})"),
       UpdateErrorKind::Network, "duplicate field `version`"},
      {"not JSON", body("<html>oops</html>"), UpdateErrorKind::Network, "error decoding response body"},
      {"404", [](FakeService& s) { s.route("/latest.json", 404, "nope"); }, UpdateErrorKind::Network,
       "HTTP status client error (404 Not Found)"},
      {"503", [](FakeService& s) { s.route("/latest.json", 503, ""); }, UpdateErrorKind::Network,
       "HTTP status server error (503 Service Unavailable)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.serve(channel);
    auto info = updater().check_for_update();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind(), row.kind);
    // Compares a part of the message, as some rows name only the piece that matters.
    EXPECT_NE(info.error().message().find(row.says), std::string::npos) << info.error().message();
  }
}

TEST_F(ReleaseChannel, UnusableBaseUrlsFailWithNetwork) {
  for (const std::string base : {"", "http://127.0.0.1:1", "not a url"}) {
    SCOPED_TRACE(base);
    // Creation does not judge the address, so even an empty one succeeds here and fails at the
    // check.
    auto u = Updater::create(base, options());
    ASSERT_TRUE(u.has_value());
    auto info = u->check_for_update();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind(), UpdateErrorKind::Network) << info.error().message();
  }
}

// A bad key is reported at creation, before any request, unlike a bad address.
TEST_F(ReleaseChannel, InvalidKeyRefusesToBuild) {
  UpdaterOptions o;
  o.public_key = {2};
  auto u = Updater::create(channel.base(), o);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind(), UpdateErrorKind::InvalidPublicKey);
}

TEST_F(ReleaseChannel, VerifiedDownloadReturnsTheTarball) {
  ScopedLogCapture logs;
  publish(tarball, key.sign(tarball));
  auto bytes = download();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, tarball);
  EXPECT_EQ(
      logs->find("INFO velmora_daemon::update: artifact downloaded"),
      "INFO velmora_daemon::update: artifact downloaded; Ed25519 signature and SHA-256 verified version=0.2.0 bytes=" +
          std::to_string(tarball.size()));
}

TEST_F(ReleaseChannel, DownloadsFollowRedirectsOnTheChannel) {
  // Sets all three routes first; the redirect then replaces the archive's own route. The signature
  // is still fetched from its usual place and must fit the bytes that the mirror serves.
  publish(tarball, key.sign(tarball));
  channel.route("/mirror/t.tar.gz", 200, tarball);
  channel.redirect("/velmora-0.2.0.tar.gz", channel.base() + "/mirror/t.tar.gz");
  auto bytes = download();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, tarball);
}

TEST_F(ReleaseChannel, VerificationFailures) {
  testing::TestKey other;
  std::string sig = key.sign(tarball);
  std::string tampered = tarball;
  // Flips a single bit and keeps the length, so the size in the manifest still fits and only the
  // content is wrong.
  tampered[tampered.size() - 5] ^= 0x20;
  struct Row {
    std::string name, served, sig, sha256;
    std::string text;
  };
  // The signature must be exactly 64 raw bytes, and its length is checked before its content. 88
  // characters is what base64 makes of 64 bytes: 22 groups of 4. In the last row the signature is
  // valid and only the manifest digest is wrong, which shows that the digest is checked as well.
  const std::vector<Row> rows = {
      {"signed by another key", tarball, other.sign(tarball), "", "signature verification failed: signature error"},
      {"63-byte signature", tarball, sig.substr(0, 63), "", "signature has wrong length: expected 64 bytes, got 63"},
      {"65-byte signature", tarball, sig + "x", "", "signature has wrong length: expected 64 bytes, got 65"},
      {"base64 signature", tarball, std::string(88, 'A'), "", "signature has wrong length: expected 64 bytes, got 88"},
      // The signature is checked first, so a tarball failing both reports it.
      {"tampered tarball", tampered, sig, "", "signature verification failed: signature error"},
      {"digest differs", tarball, sig, sha256_hex("something else"),
       "SHA-256 mismatch: artifact does not match the manifest digest"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    publish(row.served, row.sig, row.sha256);
    auto bytes = download();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), row.text);
  }
}

TEST_F(ReleaseChannel, MissingOrOversizedFilesFailWithNetwork) {
  publish(tarball, key.sign(tarball));
  // Comes after publish, which would otherwise put the valid signature back.
  channel.route("/velmora.sig", 404, "");
  auto no_sig = download();
  ASSERT_FALSE(no_sig.has_value());
  EXPECT_EQ(no_sig.error().kind(), UpdateErrorKind::Network);

  channel.route("/velmora-0.2.0.tar.gz", 500, "");
  auto no_tarball = download();
  ASSERT_FALSE(no_tarball.has_value());
  EXPECT_EQ(no_tarball.error().kind(), UpdateErrorKind::Network);

  // Restores the archive and signature routes, so that only the size limit can fail below.
  publish(tarball, key.sign(tarball));
  UpdaterOptions small = options();
  // One byte under the real size, the smallest excess there can be.
  small.max_tarball_bytes = tarball.size() - 1;
  auto u = Updater::create(channel.base(), small).value();
  // The check still succeeds under this limit, although the manifest states the size; the limit
  // takes effect at the download.
  auto info = u.check_for_update().value();
  auto big = u.download_and_verify(*info);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), UpdateErrorKind::Network);
  EXPECT_NE(big.error().message().find("size limit"), std::string::npos) << big.error().message();
}

TEST(UpdateBaseUrl, EnvironmentWinsEvenWhenEmpty) {
  testing::ScopedEnv env;
  // Clears a value the surrounding environment may have set, so that the built-in address is
  // really what gets tested.
  env.unset("VELMORA_UPDATE_URL");
  EXPECT_EQ(update_base_url(), builtin_release_base());
  env.set("VELMORA_UPDATE_URL", "");
  // A variable set to nothing is used as it is and does not fall back to the built-in address.
  // Such a base makes a later check fail with a network error.
  EXPECT_EQ(update_base_url(), "");
  env.set("VELMORA_UPDATE_URL", "http://127.0.0.1:9/rel/");
  // The trailing slash is kept here; the updater copes with it when it builds its addresses.
  EXPECT_EQ(update_base_url(), "http://127.0.0.1:9/rel/");
}

}  // namespace
}  // namespace velmora::update
