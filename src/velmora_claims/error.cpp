/*
 * Pairs an error kind with the payload that kind uses and renders the pair as text. A factory sets
 * kind_ and fills its own fields, leaving the others at their defaults; message(), debug() and
 * source() then switch on kind_ and read just those fields. A new kind therefore needs a factory
 * and a look at all three switches.
 */
#include "velmora_claims/error.hpp"

#include "velmora_common/log.hpp"

namespace velmora::claims {

using hypergraph_core::HypergraphError;

// Fills substrate_ together with the kind. message(), debug() and source() dereference the
// optional without a check for this kind, so the two must be set together.
ClaimsError ClaimsError::substrate(HypergraphError e) {
  ClaimsError c(Kind::Substrate);
  c.substrate_ = std::move(e);
  return c;
}
ClaimsError ClaimsError::unresolved_evidence(std::string text) {
  ClaimsError c(Kind::UnresolvedEvidence);
  c.text_ = std::move(text);
  return c;
}
ClaimsError ClaimsError::invalid_shape(std::string text) {
  ClaimsError c(Kind::InvalidShape);
  c.text_ = std::move(text);
  return c;
}
ClaimsError ClaimsError::io(std::filesystem::path path, std::error_code source) {
  ClaimsError c(Kind::Io);
  c.path_ = std::move(path);
  c.io_ = source;
  return c;
}
ClaimsError ClaimsError::sqlite(SqliteFailure failure) {
  ClaimsError c(Kind::Sqlite);
  c.sqlite_ = std::move(failure);
  return c;
}
ClaimsError ClaimsError::unavailable(std::string text) {
  ClaimsError c(Kind::Unavailable);
  c.text_ = std::move(text);
  return c;
}

// Points into this object, so the pointer must not outlive it; null when no store error is held.
const HypergraphError* ClaimsError::substrate_error() const { return substrate_ ? &*substrate_ : nullptr; }

std::string ClaimsError::message() const {
  switch (kind_) {
    case Kind::Substrate: return "substrate error: " + substrate_->message();
    case Kind::UnresolvedEvidence: return "evidence not found: " + text_;
    case Kind::InvalidShape: return "invalid claim shape: " + text_;
    case Kind::Io: return "io error at " + path_.string() + ": " + io_.message();
    case Kind::Sqlite: return "sqlite error: " + sqlite_.text;
    case Kind::Unavailable: return "evidence layer unavailable: " + text_;
  }
  // Reached only if kind_ holds a value outside the enum. With no default label above, a compiler
  // can warn about an enumerator left out.
  return {};
}

std::string ClaimsError::debug() const {
  using log::debug_quote;
  switch (kind_) {
    case Kind::Substrate: return "Substrate(" + substrate_->debug() + ")";
    case Kind::UnresolvedEvidence: return "UnresolvedEvidence(" + debug_quote(text_) + ")";
    case Kind::InvalidShape: return "InvalidShape(" + debug_quote(text_) + ")";
    case Kind::Io:
      return "Io { path: " + debug_quote(path_.string()) + ", source: Os { code: " + std::to_string(io_.value()) +
             ", message: " + debug_quote(io_.message()) + " } }";
    case Kind::Sqlite:
      return "Sqlite(SqliteFailure { code: " + std::to_string(sqlite_.code) + ", message: " + debug_quote(sqlite_.text) +
             " })";
    case Kind::Unavailable: return "Unavailable(" + debug_quote(text_) + ")";
  }
  return {};
}

// Gives the inner text without the prefix message() adds: for an Io error at /a it is the OS text
// alone, without "io error at /a: ". The default label covers the three kinds that carry plain
// text and wrap no other error.
std::optional<std::string> ClaimsError::source() const {
  switch (kind_) {
    case Kind::Substrate: return substrate_->message();
    case Kind::Io: return io_.message();
    case Kind::Sqlite: return sqlite_.text;
    default: return std::nullopt;
  }
}

}  // namespace velmora::claims
