/*
 * Creates errors through one factory per case and renders them in two forms, message() for display
 * and debug() with variant name and quoted payload. A shared text field carries the main payload,
 * and the factories fill the extra fields only for the variants that need them. The renderers
 * choose by kind and rely on the matching factory having set those fields.
 */
#include "hypergraph_core/error.hpp"

#include "velmora_common/log.hpp"

namespace velmora::hypergraph_core {

using velmora::log::debug_quote;

HypergraphError HypergraphError::malformed_schema_kind(std::string text) {
  return {Kind::MalformedSchemaKind, std::move(text)};
}
HypergraphError HypergraphError::unknown_schema_kind(std::string kind) {
  return {Kind::UnknownSchemaKind, std::move(kind)};
}
HypergraphError HypergraphError::schema_compile(std::string kind, std::string message) {
  HypergraphError e{Kind::SchemaCompile, std::move(kind)};
  e.detail_ = std::move(message);
  return e;
}
HypergraphError HypergraphError::schema_validation(std::string kind, std::vector<std::string> errors) {
  HypergraphError e{Kind::SchemaValidation, std::move(kind)};
  e.errors_ = std::move(errors);
  return e;
}
HypergraphError HypergraphError::invalid_ulid(velmora::common::UlidDecodeError err) {
  HypergraphError e{Kind::InvalidUlid, {}};
  // This is the only factory that sets ulid_, and message(), debug() and source() dereference it
  // for this kind without a check.
  e.ulid_ = err;
  return e;
}
HypergraphError HypergraphError::append_only_violation(std::string text) {
  return {Kind::AppendOnlyViolation, std::move(text)};
}
// The SQLite code stays 0 here, so is_database_failure() is false for errors made by this
// overload.
HypergraphError HypergraphError::storage(std::string text) { return {Kind::Storage, std::move(text)}; }
HypergraphError HypergraphError::storage(std::string text, int sqlite_code) {
  HypergraphError e{Kind::Storage, std::move(text)};
  // SQLite keeps the primary code in the low eight bits of an extended code: 261
  // (SQLITE_BUSY_RECOVERY) is reduced to 5 (SQLITE_BUSY).
  const int primary = sqlite_code & 0xFF;
  // A zero must not be stored, because is_database_failure() takes 0 to mean that the database
  // itself did not fail.
  e.sqlite_code_ = primary != 0 ? primary : 1;  // SQLITE_ERROR
  return e;
}
HypergraphError HypergraphError::json(std::string json_error) { return {Kind::Json, std::move(json_error)}; }

namespace {

// ["a", "b"] with each text in debug quoting.
std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so an empty list gives "[]".
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

std::string ulid_debug(velmora::common::UlidDecodeError e) {
  return e == velmora::common::UlidDecodeError::InvalidLength ? "InvalidLength" : "InvalidChar";
}

}  // namespace

std::string HypergraphError::message() const {
  // The switch has no default, so a new Kind needs its own case here and in debug(); otherwise it
  // falls through to the empty string.
  switch (kind_) {
    case Kind::MalformedSchemaKind:
      return "schema kind '" + text_ + "' is malformed; expected 'namespace.local-name'";
    case Kind::UnknownSchemaKind:
      return "schema kind '" + text_ + "' is not registered and registry is closed-world";
    case Kind::SchemaCompile:
      return "failed to compile JSON Schema for kind '" + text_ + "': " + detail_;
    case Kind::SchemaValidation:
      return "schema validation failed for kind '" + text_ + "': " + list_form(errors_);
    case Kind::InvalidUlid:
      return "invalid ULID: " + std::string(velmora::common::to_string(*ulid_));
    case Kind::AppendOnlyViolation:
      return "append-only invariant violated: " + text_;
    case Kind::Storage:
      return "storage error: " + text_;
    case Kind::Json:
      return "json error: " + text_;
  }
  return {};
}

std::string HypergraphError::debug() const {
  // Wraps the text as a kind, giving for example UnknownSchemaKind(SchemaKind("a.b"));
  // MalformedSchemaKind prints its text without this wrapper.
  auto kind_debug = [&] { return "SchemaKind(" + debug_quote(text_) + ")"; };
  switch (kind_) {
    case Kind::MalformedSchemaKind:
      return "MalformedSchemaKind(" + debug_quote(text_) + ")";
    case Kind::UnknownSchemaKind:
      return "UnknownSchemaKind(" + kind_debug() + ")";
    case Kind::SchemaCompile:
      return "SchemaCompile { kind: " + kind_debug() + ", message: " + debug_quote(detail_) + " }";
    case Kind::SchemaValidation:
      return "SchemaValidation { kind: " + kind_debug() + ", errors: " + list_form(errors_) + " }";
    case Kind::InvalidUlid:
      return "InvalidUlid(" + ulid_debug(*ulid_) + ")";
    case Kind::AppendOnlyViolation:
      return "AppendOnlyViolation(" + debug_quote(text_) + ")";
    case Kind::Storage:
      return "Storage(" + debug_quote(text_) + ")";
    case Kind::Json:
      return "Json(" + debug_quote(text_) + ")";
  }
  return {};
}

std::optional<std::string> HypergraphError::source() const {
  if (kind_ == Kind::InvalidUlid) return std::string(velmora::common::to_string(*ulid_));
  // Returns the bare reader or writer text, without the "json error: " prefix that message() adds.
  if (kind_ == Kind::Json) return text_;
  return std::nullopt;
}

}  // namespace velmora::hypergraph_core
