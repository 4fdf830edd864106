/*
 * Checks the parts of an update that need neither a service nor an install folder: decoding the
 * manifest, comparing digests, loading keys, verifying signatures, wording errors and joining
 * URLs. Most tests are tables whose rows are named through SCOPED_TRACE. Manifest rows are mostly
 * built with manifest_with around a well-formed remainder, so that a refusal has one cause, and
 * the error text is compared as well, to show that the refusal came for that cause.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "test_support.hpp"
#include "velmora_common/sha256.hpp"
#include "velmora_update/build_info.hpp"
#include "velmora_update/manifest.hpp"
#include "velmora_update/update_error.hpp"
#include "velmora_update/updater.hpp"
#include "velmora_update/verify.hpp"
#include "support/repeat_text.hpp"

using velmora::test_support::repeat;

namespace velmora::update {
namespace {

using common::sha256_hex;

// Puts the artifact members inside a single target and the top members beside "targets". Both are
// pasted in as raw text without any check, which is what lets rows leave members out, repeat them
// or give them wrong types.
std::string manifest_with(const std::string& artifact_members,
                          const std::string& top = R"("version":"v0.2.0","git_sha":"abc")") {
  return "{" + top + R"(,"targets":{"x86_64-unknown-linux-gnu":{)" + artifact_members + "}}}";
}
// A complete artifact, for rows about other members: the target then can't be the reason for the
// refusal.
const std::string kArtifact = R"("tarball":"r.tar.gz","sig":"r.sig","sha256":"AB","size":10)";

TEST(Manifest, DecodesTheRequiredMembersAndIgnoresOthers) {
  // Unknown members may repeat, and so may names inside them: "notes" appears twice and holds "x"
  // twice. The first size is 2^64 - 1, the largest that fits, and would lose digits if it went
  // through a double.
  auto m = decode_manifest(R"({"version":"v0.2.0","git_sha":"abc","notes":[1,{"x":1,"x":2}],"notes":0,
    "targets":{"x86_64-unknown-linux-gnu":{"tarball":"r.tar.gz","sig":"r.sig","sha256":" AB\n","size":18446744073709551615,"extra":null},
               "aarch64-apple-darwin":{"tarball":"m","sig":"m.sig","sha256":"cd","size":0}}} )");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version, "v0.2.0");
  EXPECT_EQ(m->git_sha, "abc");
  auto a = find_target_artifact(m->targets, kTargetTriple);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->tarball, "r.tar.gz");
  EXPECT_EQ(a->sig, "r.sig");
  // The digest is kept just as written, blanks included; dropping them is left to the comparison
  // in sha256_matches.
  EXPECT_EQ(a->sha256, " AB\n");
  EXPECT_EQ(a->size, 18446744073709551615ull);
  // The triple is matched by case, so a capital X finds nothing.
  EXPECT_FALSE(find_target_artifact(m->targets, "X86_64-unknown-linux-gnu").has_value());
}

TEST(Manifest, RefusesNestingPastTheLimitBeforeBuildingIt) {
  // Gives depths of 1280, 12800 and 128000 against a limit of 128. A decoder that called itself
  // for each level, or built the tree before measuring it, could run out of stack at the larger
  // ones.
  for (std::size_t times : {10, 100, 1000}) {
    const std::size_t depth = 128 * times;
    // The limit has to hold both in a member the decoder would ignore and in one it reads.
    const std::pair<const char*, std::string> rows[] = {
        {"arrays in an unknown member", manifest_with(kArtifact, R"("version":"0.2.0","git_sha":"a","x":)" +
                                                                     repeat("[", depth) + repeat("]", depth))},
        {"objects in a target", R"({"version":"0.2.0","git_sha":"a","targets":)" + repeat(R"({"t":)", depth) + "1" +
                                    repeat("}", depth) + "}"},
    };
    for (const auto& [name, text] : rows) {
      SCOPED_TRACE(std::string(name) + " x" + std::to_string(times));
      auto m = decode_manifest(text);
      ASSERT_FALSE(m.has_value());
      // Both texts are balanced, and the second also has the wrong shape for a target, so the
      // message must show that depth was what stopped it.
      EXPECT_TRUE(m.error().starts_with("nesting deeper than 128 levels")) << m.error();
    }
  }
}

TEST(Manifest, RefusesMissingWrongAndRepeatedMembers) {
  struct Row {
    std::string name, json, says;
  };
  // A size has to be written as a plain whole number: 1e3 is refused although it equals 1000, and
  // 18446744073709551616 is one more than 64 bits hold. A repeated known member is an error
  // instead of the first or last one winning, and the same goes for a repeated triple. The NUL row
  // adds its byte through std::string(1, '\0') because a literal would end there; the "x" behind
  // it must not go unnoticed.
  const std::vector<Row> rows = {
      {"no git_sha", manifest_with(kArtifact, R"("version":"0.2.0")"), "git_sha"},
      {"no version", manifest_with(kArtifact, R"("git_sha":"a")"), "version"},
      {"no targets", R"({"version":"0.2.0","git_sha":"a"})", "targets"},
      {"no sig", manifest_with(R"("tarball":"r","sha256":"a","size":1)"), "sig"},
      {"negative size", manifest_with(R"("tarball":"r","sig":"s","sha256":"a","size":-1)"), "size"},
      {"fractional size", manifest_with(R"("tarball":"r","sig":"s","sha256":"a","size":1.5)"), "size"},
      {"exponent size", manifest_with(R"("tarball":"r","sig":"s","sha256":"a","size":1e3)"), "size"},
      {"size above 64 bits", manifest_with(R"("tarball":"r","sig":"s","sha256":"a","size":18446744073709551616)"),
       "size"},
      {"size as text", manifest_with(R"("tarball":"r","sig":"s","sha256":"a","size":"10")"), "size"},
      {"version as number", manifest_with(kArtifact, R"("version":2,"git_sha":"a")"), "version"},
      {"null git_sha", manifest_with(kArtifact, R"("version":"0.2.0","git_sha":null)"), "git_sha"},
      {"version twice", manifest_with(kArtifact, R"("version":"0.2.0","version":"9.9.9","git_sha":"a")"),
       "duplicate field `version`"},
      {"sha256 twice", manifest_with(kArtifact + R"(,"sha256":"ff")"), "duplicate field `sha256`"},
      {"triple twice",
       R"({"version":"0.2.0","git_sha":"a","targets":{"t":{)" + kArtifact + R"(},"t":{)" + kArtifact + "}}}",
       "duplicate field `t`"},
      {"artifact not an object", R"({"version":"0.2.0","git_sha":"a","targets":{"t":[]}})", "TargetArtifact"},
      {"not an object", "[]", "Manifest"},
      {"trailing text", manifest_with(kArtifact) + " x", "syntax error"},
      {"not JSON", "<html>", "syntax error"},
      {"NUL after the value", manifest_with(kArtifact) + std::string(1, '\0') + "x", "NUL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = decode_manifest(row.json);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().find(row.says), std::string::npos) << m.error();
  }
}

TEST(Verify, Sha256LenientComparison) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Row {
    std::string name, expected;
    bool matches;
  };
  std::string upper = abc;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Case is ignored and blanks are dropped at both ends, including the non-ASCII no-break space
  // and em space. A blank between digits is not dropped, and an empty digest matches nothing.
  for (const Row& row :
       {Row{"exact", abc, true}, Row{"upper case and newline", upper + "\n", true},
        Row{"unicode blanks", "\xC2\xA0" + abc + "\xE2\x80\x83", true}, Row{"one digit short", abc.substr(1), false},
        Row{"other digest", sha256_hex("abd"), false},
        Row{"blank inside", abc.substr(0, 10) + " " + abc.substr(10), false}, Row{"empty", "", false}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sha256_matches("abc", row.expected), row.matches);
  }
}

TEST(Verify, PublicKeyMustBeACurvePoint) {
  testing::TestKey key;
  EXPECT_TRUE(ReleaseKey::from_bytes(key.public_bytes()).has_value());
  // Tests the key compiled into the program, so an unusable one fails here and not at the first
  // update.
  EXPECT_TRUE(ReleaseKey::from_bytes(release_public_key()).has_value()) << "the built-in key is no valid point";

  std::array<std::uint8_t, 32> y2{};  // y = 2 has no x on the curve
  // The 32 bytes are little-endian, so the first holds the lowest bits of y; the top bit of the
  // last one is the sign of x.
  y2[0] = 2;
  std::array<std::uint8_t, 32> y_is_p{};  // y = p: not canonical
  y_is_p.fill(0xFF);
  y_is_p[0] = 0xED;
  // Together the bytes make 2^255 - 19, which is p. Reduced, it would be y = 0, a real point on
  // the curve, so only the check for a canonical encoding can refuse it.
  y_is_p[31] = 0x7F;
  std::array<std::uint8_t, 32> zero_x_with_sign{};  // y = 1 gives x = 0, which has no negative
  zero_x_with_sign[0] = 1;
  // Sets just the sign bit, asking for the negative of x = 0.
  zero_x_with_sign[31] = 0x80;
  for (const auto& bad : {y2, y_is_p, zero_x_with_sign}) {
    auto k = ReleaseKey::from_bytes(bad);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().kind(), UpdateErrorKind::InvalidPublicKey);
    EXPECT_TRUE(k.error().message().starts_with("invalid public key: signature error: ")) << k.error().message();
  }
}

TEST(Verify, SignatureChecks) {
  testing::TestKey key, other;
  const std::string msg = testing::make_tarball({testing::file("velmora-daemon", "ELF")});
  auto good = ReleaseKey::from_bytes(key.public_bytes()).value();
  auto wrong = ReleaseKey::from_bytes(other.public_bytes()).value();
  std::string sig = key.sign(msg);
  // A view without a copy: the string must hold at least 64 bytes and stay alive and unmoved while
  // the span is in use.
  auto as_span = [](const std::string& s) {
    return std::span<const std::uint8_t, 64>(reinterpret_cast<const std::uint8_t*>(s.data()), 64);
  };
  EXPECT_TRUE(verify_signature(msg, as_span(sig), good));
  EXPECT_FALSE(verify_signature(msg, as_span(sig), wrong));
  std::string tampered = msg;
  // One flipped bit in the middle of the message is enough to fail.
  tampered[tampered.size() / 2] ^= 0x01;
  EXPECT_FALSE(verify_signature(tampered, as_span(sig), good));

  // S + L is the same scalar mod L; a cofactorless check with canonical S
  // must still refuse it, or signatures become malleable.
  BIGNUM* s = BN_lebin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  // Has to start as null, since BN_hex2bn allocates a number only then; it is freed below.
  BIGNUM* l = nullptr;
  // L, the order of the group that the signature scalar is counted in.
  BN_hex2bn(&l, "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED");
  BN_add(s, s, l);
  // Keeps the first 32 bytes, R, as they are; only S in the second half is replaced.
  std::string malleated = sig;
  // S is below L, so the sum is below 2L and fits in 32 bytes. The padded little-endian form is
  // the layout S has in a signature.
  BN_bn2lebinpad(s, reinterpret_cast<unsigned char*>(malleated.data()) + 32, 32);
  BN_free(s);
  BN_free(l);
  EXPECT_FALSE(verify_signature(msg, as_span(malleated), good));
}

TEST(UpdateErrors, DisplayTexts) {
  struct Row {
    UpdateError error;
    std::string text;
  };
  // These texts end up in log lines and telemetry, where other tests compare them word for word.
  // Some kinds add a fixed part of their own: "bad point" comes out behind "signature error: ".
  // The length 88 is what 64 bytes take as base64 text, 22 groups of 4.
  const std::vector<Row> rows = {
      {UpdateError::network("boom"), "network error: boom"},
      {UpdateError(UpdateErrorKind::Json, "x"), "JSON parse error: x"},
      {UpdateError(UpdateErrorKind::Semver, "x"), "semver parse error: x"},
      {UpdateError(UpdateErrorKind::Base64, "x"), "base64 decode error: x"},
      {UpdateError::invalid_public_key("bad point"), "invalid public key: signature error: bad point"},
      {UpdateError::signature_verification(), "signature verification failed: signature error"},
      {UpdateError::signature_length(88), "signature has wrong length: expected 64 bytes, got 88"},
      {UpdateError::sha256_mismatch(), "SHA-256 mismatch: artifact does not match the manifest digest"},
      {UpdateError::no_artifact("x86_64-unknown-linux-gnu"),
       "no release artifact found for target triple x86_64-unknown-linux-gnu"},
      {UpdateError::io("disk full"), "I/O error: disk full"},
      {UpdateError::tarball("bad gzip"), "tarball extraction failed: bad gzip"},
      {UpdateError::no_binary(), "no velmora binary found inside tarball"},
      {UpdateError(UpdateErrorKind::MinimumVersion, "x"), "minimum-version manifest parse error: x"},
      {UpdateError::self_replace("busy"), "self-replace failed: busy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.message(), row.text);
  }
}

TEST(JoinUrl, TrimsOnlyTrailingSlashesOfTheBase) {
  // One slash is put between the parts after those at the end of the base are removed. The name is
  // left alone, so "/x.sig" gives two in a row, and an empty base still gives "/latest.json". A
  // query in the base gets no special treatment: the name is simply added behind it.
  for (auto [base, name, url] :
       {std::tuple{"https://r.example/releases///", "release.tar.gz", "https://r.example/releases/release.tar.gz"},
        std::tuple{"https://r.example/releases", "/x.sig", "https://r.example/releases//x.sig"},
        std::tuple{"", "latest.json", "/latest.json"},
        std::tuple{"https://r.example/a?b", "c", "https://r.example/a?b/c"}}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(join_url(base, name), url);
  }
}

}  // namespace
}  // namespace velmora::update
