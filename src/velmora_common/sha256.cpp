/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, either in one call or over pieces fed to
 * a hasher. The hasher owns a single context that is set up at construction and only ever fed;
 * each digest request finishes a throwaway copy, so feeding can continue afterwards.
 */
#include "velmora_common/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "velmora_common/hex.hpp"

namespace velmora::common {

struct Sha256Hasher::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  // A null context is tested first, so the init call never receives one.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
// Defined here because the unique_ptr needs the complete State to delete it.
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()); }

Sha256Digest Sha256Hasher::digest() const {
  // Finishing consumes a context, so a copy of it is finished.
  std::unique_ptr<EVP_MD_CTX, State::Free> copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) != 1) throw std::bad_alloc();
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.get(), d.data(), &len);
  return d;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

}  // namespace velmora::common
