#pragma once
// The error of every self-update step, with its display texts in one place.
#include <cstdint>
#include <string>
#include <utility>

namespace velmora::update {

enum class UpdateErrorKind : std::uint8_t {
  Network,
  Json,
  Semver,
  Base64,
  InvalidPublicKey,
  SignatureVerification,
  SignatureLength,
  Sha256Mismatch,
  NoArtifact,
  Io,
  TarballExtraction,
  NoBinary,
  MinimumVersion,
  SelfReplace,
};

class UpdateError {
 public:
  // `detail` is the payload's own text: the HTTP client's error, the JSON or
  // version parser's, the signature-check error, the triple, the OS error.
  UpdateError(UpdateErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] static UpdateError network(std::string detail) { return {UpdateErrorKind::Network, std::move(detail)}; }
  // A signature-check error reads "signature error", then ": " and the cause
  // when there is one.
  [[nodiscard]] static UpdateError invalid_public_key(const std::string& cause);
  [[nodiscard]] static UpdateError signature_verification();
  [[nodiscard]] static UpdateError signature_length(std::uint64_t got);
  [[nodiscard]] static UpdateError sha256_mismatch() { return {UpdateErrorKind::Sha256Mismatch, {}}; }
  [[nodiscard]] static UpdateError no_artifact(std::string triple) {
    return {UpdateErrorKind::NoArtifact, std::move(triple)};
  }
  [[nodiscard]] static UpdateError io(std::string detail) { return {UpdateErrorKind::Io, std::move(detail)}; }
  [[nodiscard]] static UpdateError tarball(std::string detail) {
    return {UpdateErrorKind::TarballExtraction, std::move(detail)};
  }
  [[nodiscard]] static UpdateError no_binary() { return {UpdateErrorKind::NoBinary, {}}; }
  [[nodiscard]] static UpdateError self_replace(std::string detail) {
    return {UpdateErrorKind::SelfReplace, std::move(detail)};
  }

  [[nodiscard]] UpdateErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The display text, e.g. "network error: ..." or
  // "signature has wrong length: expected 64 bytes, got 88".
  [[nodiscard]] std::string message() const;

 private:
  UpdateErrorKind kind_;
  std::string detail_;
};

}  // namespace velmora::update
