/*
 * Builds the indexer's errors and renders them as text. Each factory tags the error with a Kind
 * and fills the fields that kind uses; message(), source() and debug() later switch on the tag and
 * read those same fields back. The fields are shared slots whose meaning depends on the kind:
 * name_ is a package for Rustdoc but the rejected text for BadSchemaKind. A change to what a
 * factory stores therefore has to be matched in all three renderers.
 */
#include "velmora_rust_indexer/indexer_error.hpp"

#include "velmora_common/log.hpp"

namespace velmora::rust_indexer {

namespace {
std::string quote_text(std::string_view s) { return log::debug_quote(s); }
// The path becomes a string first, so paths and plain texts go through the same quoting.
std::string quote_path(const std::filesystem::path& p) { return log::debug_quote(p.string()); }
}  // namespace

IndexerError IndexerError::metadata(std::string error_text) {
  IndexerError e(Kind::Metadata);
  e.detail_ = std::move(error_text);
  return e;
}
// Keeps the whole IoError, not just its text, because message() and source() use its text while
// debug() uses its own debug form.
IndexerError IndexerError::io(std::filesystem::path path, common::IoError source) {
  IndexerError e(Kind::Io);
  e.path_ = std::move(path);
  e.io_ = std::move(source);
  return e;
}
// The captured stderr goes into detail_, which message() appends after the exit status and debug()
// labels stderr.
IndexerError IndexerError::rustdoc(std::string package, std::int32_t status, std::string stderr_text) {
  IndexerError e(Kind::Rustdoc);
  e.name_ = std::move(package);
  e.status_ = status;
  e.detail_ = std::move(stderr_text);
  return e;
}
IndexerError IndexerError::no_lib_target(std::string package) {
  IndexerError e(Kind::NoLibTarget);
  e.name_ = std::move(package);
  return e;
}
IndexerError IndexerError::parse(std::string package, std::string json_error) {
  IndexerError e(Kind::Parse);
  e.name_ = std::move(package);
  e.detail_ = std::move(json_error);
  return e;
}
// Both arguments have the same type, so swapping them still compiles: (40, 39) must mean that
// rustdoc emitted 40 and the indexer is pinned to 39.
IndexerError IndexerError::format_version_mismatch(std::uint32_t emitted, std::uint32_t pinned) {
  IndexerError e(Kind::FormatVersionMismatch);
  e.emitted_ = emitted;
  e.pinned_ = pinned;
  return e;
}
IndexerError IndexerError::substrate(hypergraph_core::HypergraphError error) {
  IndexerError e(Kind::Substrate);
  e.substrate_ = std::move(error);
  return e;
}
// path_ is the workspace root here, not the store's path: message() also prints it as the argument
// of the index command it suggests.
IndexerError IndexerError::no_index(std::filesystem::path workspace_root) {
  IndexerError e(Kind::NoIndex);
  e.path_ = std::move(workspace_root);
  return e;
}
IndexerError IndexerError::missing_workspace_id_sidecar(std::filesystem::path sidecar) {
  IndexerError e(Kind::MissingWorkspaceIdSidecar);
  e.path_ = std::move(sidecar);
  return e;
}
// path_ is the sidecar file, as in missing_workspace_id_sidecar, and detail_ says why its content
// was refused.
IndexerError IndexerError::invalid_workspace_id(std::filesystem::path sidecar, std::string message) {
  IndexerError e(Kind::InvalidWorkspaceId);
  e.path_ = std::move(sidecar);
  e.detail_ = std::move(message);
  return e;
}
IndexerError IndexerError::workspace_root_not_found(std::filesystem::path start) {
  IndexerError e(Kind::WorkspaceRootNotFound);
  e.path_ = std::move(start);
  return e;
}
// Takes the kind text as the caller gave it, since parse_code_kind has no valid SchemaKind to pass
// when this is raised.
IndexerError IndexerError::bad_schema_kind(std::string kind, std::string message) {
  IndexerError e(Kind::BadSchemaKind);
  e.name_ = std::move(kind);
  e.detail_ = std::move(message);
  return e;
}
IndexerError IndexerError::semantic(std::string text) {
  IndexerError e(Kind::Semantic);
  e.detail_ = std::move(text);
  return e;
}

// Paths appear here unquoted, unlike in debug(); the rejected kind text is the one value that is
// quoted.
std::string IndexerError::message() const {
  // Computed for every kind, and simply empty for those that set no path.
  const std::string p = path_.string();
  switch (kind_) {
    case Kind::Metadata: return "cargo metadata failed: " + detail_;
    // Without a stored IoError the text ends after the colon instead of dereferencing nothing.
    case Kind::Io: return "io error reading " + p + ": " + (io_ ? io_->text : std::string());
    case Kind::Rustdoc:
      return "rustdoc subprocess for `" + name_ + "` failed (exit " + std::to_string(status_) + "): " + detail_;
    case Kind::NoLibTarget:
      return "package `" + name_ +
             "` has no documentable library target (lib/rlib/cdylib/dylib/staticlib/proc-macro)";
    case Kind::Parse: return "rustdoc JSON parse failed for `" + name_ + "`: " + detail_;
    case Kind::FormatVersionMismatch:
      return "format_version mismatch: rustdoc emitted " + std::to_string(emitted_) + ", indexer pinned to " +
             std::to_string(pinned_) + "; bump the toolchain or `rustdoc-types` to match";
    case Kind::Substrate: return "substrate write failed: " + (substrate_ ? substrate_->message() : std::string());
    case Kind::NoIndex: return "no index found for workspace at " + p + "; run `velmora rust index " + p + "` first";
    case Kind::MissingWorkspaceIdSidecar:
      return "missing workspace_id sidecar at " + p + "; the index store may be corrupt";
    case Kind::InvalidWorkspaceId: return "invalid workspace_id in sidecar at " + p + ": " + detail_;
    case Kind::WorkspaceRootNotFound: return "no Cargo.toml found walking up from " + p;
    case Kind::BadSchemaKind: return "invalid schema kind " + quote_text(name_) + ": " + detail_;
    case Kind::Semantic: return "semantic index error: " + detail_;
  }
  // Reached only if kind_ holds none of the listed values. Leaving out a default case lets
  // compilers that check enum switches warn when a new Kind is not handled.
  return {};
}

// Gives the underlying cause for the four kinds that expose one.
std::optional<std::string> IndexerError::source() const {
  switch (kind_) {
    case Kind::Metadata:
    case Kind::Parse: return detail_;
    case Kind::Io: return io_ ? std::optional<std::string>(io_->text) : std::nullopt;
    case Kind::Substrate: return substrate_ ? std::optional<std::string>(substrate_->message()) : std::nullopt;
    // Rustdoc, InvalidWorkspaceId, BadSchemaKind and Semantic land here although they carry a
    // detail_; that text is already part of message() and is not offered as a separate cause.
    default: return std::nullopt;
  }
}

// Kinds are written either with one bare value in parentheses, as Metadata, or with named fields
// in braces, as Rustdoc. The label follows the kind, not the slot: detail_ is printed as stderr,
// source or message.
std::string IndexerError::debug() const {
  switch (kind_) {
    case Kind::Metadata: return "Metadata(" + quote_text(detail_) + ")";
    case Kind::Io:
      // A missing IoError is spelled None, whereas Substrate leaves its parentheses empty.
      return "Io { path: " + quote_path(path_) + ", source: " + (io_ ? io_->debug() : std::string("None")) + " }";
    case Kind::Rustdoc:
      return "Rustdoc { package: " + quote_text(name_) + ", status: " + std::to_string(status_) +
             ", stderr: " + quote_text(detail_) + " }";
    case Kind::NoLibTarget: return "NoLibTarget { package: " + quote_text(name_) + " }";
    case Kind::Parse: return "Parse { package: " + quote_text(name_) + ", source: " + quote_text(detail_) + " }";
    case Kind::FormatVersionMismatch:
      return "FormatVersionMismatch { emitted: " + std::to_string(emitted_) + ", pinned: " + std::to_string(pinned_) +
             " }";
    case Kind::Substrate: return "Substrate(" + (substrate_ ? substrate_->debug() : std::string()) + ")";
    case Kind::NoIndex: return "NoIndex { path: " + quote_path(path_) + " }";
    case Kind::MissingWorkspaceIdSidecar: return "MissingWorkspaceIdSidecar { path: " + quote_path(path_) + " }";
    case Kind::InvalidWorkspaceId:
      return "InvalidWorkspaceId { path: " + quote_path(path_) + ", message: " + quote_text(detail_) + " }";
    case Kind::WorkspaceRootNotFound: return "WorkspaceRootNotFound(" + quote_path(path_) + ")";
    case Kind::BadSchemaKind: return "BadSchemaKind { kind: " + quote_text(name_) + ", message: " + quote_text(detail_) + " }";
    case Kind::Semantic: return "Semantic(" + quote_text(detail_) + ")";
  }
  return {};
}

}  // namespace velmora::rust_indexer
