/*
 * Decides whether release bytes match a public key's signature and a manifest digest. A ReleaseKey
 * can be made only through from_bytes(), which runs the curve check in point_problem(), so
 * verify_signature() receives a key already known to decode. OpenSSL's error queue is per thread,
 * and the functions that may fill it clear it before returning, so later OpenSSL calls on that
 * thread don't see stale entries.
 */
#include "velmora_update/verify.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "velmora_common/hex.hpp"
#include "velmora_common/sha256.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::update {

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Why a 32-byte string is no Ed25519 point, or empty when it is one:
// y must be below p and (y^2 - 1) / (d y^2 + 1) must have a square root x,
// and x = 0 may not carry the sign bit.
std::string point_problem(const std::array<std::uint8_t, 32>& key) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_new()), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new());
  // Running out of memory is reported like a bad encoding, so from_bytes() returns
  // InvalidPublicKey for it too.
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2) return "out of memory";
  std::array<std::uint8_t, 32> le = key;
  // The encoding is little-endian, with the sign of x in the top bit of the last byte and y in the
  // other 255 bits. A last byte of 0x81 means sign set and 0x01 left for y; without the mask, y
  // would come out too large by 2^255.
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get());
  // p = 2^255 - 19
  BN_one(p.get());
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  // Without this, y = p would be accepted as a second spelling of y = 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return "point encoding is not canonical";
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // The product lies between 1 and p - 1, so subtracting it from p gives its negative without
  // another reduction.
  BN_sub(d.get(), p.get(), d.get());
  // u = y^2 - 1, v = d y^2 + 1
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_copy(u.get(), t.get());
  BN_sub_word(u.get(), 1);
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_add_word(v.get(), 1);
  // For y = 0, u is -1 at this point and becomes p - 1. The sums above are not reduced, so both
  // values are brought back into 0 to p - 1 before the division.
  BN_nnmod(u.get(), u.get(), p.get(), ctx.get());
  BN_nnmod(v.get(), v.get(), p.get(), ctx.get());
  // The inverse exists for every y: v = 0 would make d a square modulo p, which it is not.
  BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  // For y = 1, u is 0 and so is x. Zero has no distinct negative, so a set sign bit would be a
  // second encoding of the same point.
  if (BN_is_zero(x2.get())) return sign ? "point encoding is not canonical" : "";
  // Only the existence of a root matters, so x itself is not used. A non-square gives null and
  // queues an OpenSSL error, which is then cleared.
  Bn x(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  ERR_clear_error();
  if (!x) return "cannot decompress the Edwards point";
  return "";
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::expected<ReleaseKey, UpdateError> ReleaseKey::from_bytes(const std::array<std::uint8_t, 32>& bytes) {
  if (auto problem = point_problem(bytes); !problem.empty())
    return std::unexpected(UpdateError::invalid_public_key(problem));
  return ReleaseKey(bytes);
}

bool sha256_matches(std::string_view bytes, std::string_view expected) {
  std::string actual = common::sha256_hex(bytes);
  std::string_view want = common::trim_white_space(expected);
  // Equal lengths keep actual[i] in range below and reject an empty or shortened digest.
  if (want.size() != actual.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    char c = want[i];
    // Folds only the expected side, so "AB" matches "ab"; this relies on sha256_hex writing
    // lower-case letters.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != actual[i]) return false;
  }
  return true;
}

bool verify_signature(std::string_view message, std::span<const std::uint8_t, 64> signature, const ReleaseKey& key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes().data(), key.bytes().size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is named and the whole message goes in one call. A key
  // or context that could not be created also yields false.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace velmora::update
