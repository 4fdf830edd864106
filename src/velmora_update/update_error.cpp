/*
 * Composes the error details that need more than a plain string and renders an error as one line
 * of display text. The stored detail holds only the variable part, and message() adds the prefix
 * that belongs to the kind. A factory that put the prefix into the detail as well would make it
 * appear twice.
 */
#include "velmora_update/update_error.hpp"

namespace velmora::update {

UpdateError UpdateError::invalid_public_key(const std::string& cause) {
  // With the cause "out of memory", message() later reads "invalid public key: signature error:
  // out of memory".
  return {UpdateErrorKind::InvalidPublicKey, cause.empty() ? "signature error" : "signature error: " + cause};
}

UpdateError UpdateError::signature_verification() {
  return {UpdateErrorKind::SignatureVerification, "signature error"};
}

UpdateError UpdateError::signature_length(std::uint64_t got) {
  return {UpdateErrorKind::SignatureLength, std::to_string(got)};
}

std::string UpdateError::message() const {
  switch (kind_) {
    case UpdateErrorKind::Network:
      return "network error: " + detail_;
    case UpdateErrorKind::Json:
      return "JSON parse error: " + detail_;
    case UpdateErrorKind::Semver:
      return "semver parse error: " + detail_;
    case UpdateErrorKind::Base64:
      return "base64 decode error: " + detail_;
    case UpdateErrorKind::InvalidPublicKey:
      return "invalid public key: " + detail_;
    case UpdateErrorKind::SignatureVerification:
      return "signature verification failed: " + detail_;
    case UpdateErrorKind::SignatureLength:
      return "signature has wrong length: expected 64 bytes, got " + detail_;
    case UpdateErrorKind::Sha256Mismatch:
      // Kinds with a fixed text, here and at NoBinary, ignore the detail, which their factories
      // leave empty.
      return "SHA-256 mismatch: artifact does not match the manifest digest";
    case UpdateErrorKind::NoArtifact:
      return "no release artifact found for target triple " + detail_;
    case UpdateErrorKind::Io:
      return "I/O error: " + detail_;
    case UpdateErrorKind::TarballExtraction:
      return "tarball extraction failed: " + detail_;
    case UpdateErrorKind::NoBinary:
      return "no velmora binary found inside tarball";
    case UpdateErrorKind::MinimumVersion:
      return "minimum-version manifest parse error: " + detail_;
    case UpdateErrorKind::SelfReplace:
      return "self-replace failed: " + detail_;
  }
  // Reached only for a value outside the enumerators, since the switch handles each of them and
  // has no default.
  return detail_;
}

}  // namespace velmora::update
