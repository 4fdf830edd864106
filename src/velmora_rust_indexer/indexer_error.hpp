#pragma once
// IndexerError: the error of the Rust code index. The daemon only reads
// indexes and raises Substrate, NoIndex, MissingWorkspaceIdSidecar,
// InvalidWorkspaceId, BadSchemaKind and Semantic; the other variants belong to
// the outside indexer that writes them and are kept with their texts so both
// sides speak of the same failures. All texts come from message().
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "hypergraph_core/error.hpp"
#include "velmora_common/child_process.hpp"

namespace velmora::rust_indexer {

class IndexerError {
 public:
  enum class Kind {
    Metadata,
    Io,
    Rustdoc,
    NoLibTarget,
    Parse,
    FormatVersionMismatch,
    Substrate,
    NoIndex,
    MissingWorkspaceIdSidecar,
    InvalidWorkspaceId,
    WorkspaceRootNotFound,
    BadSchemaKind,
    Semantic,
  };

  // "cargo metadata failed: {error}"
  [[nodiscard]] static IndexerError metadata(std::string error_text);
  // "io error reading {path}: {source}"
  [[nodiscard]] static IndexerError io(std::filesystem::path path, common::IoError source);
  // "rustdoc subprocess for `{package}` failed (exit {status}): {stderr}"
  [[nodiscard]] static IndexerError rustdoc(std::string package, std::int32_t status, std::string stderr_text);
  // "package `{package}` has no documentable library target (...)"
  [[nodiscard]] static IndexerError no_lib_target(std::string package);
  // "rustdoc JSON parse failed for `{package}`: {json error}"
  [[nodiscard]] static IndexerError parse(std::string package, std::string json_error);
  // "format_version mismatch: rustdoc emitted {emitted}, indexer pinned to {pinned}; ..."
  [[nodiscard]] static IndexerError format_version_mismatch(std::uint32_t emitted, std::uint32_t pinned);
  // "substrate write failed: {store error}"; also every failed store read.
  [[nodiscard]] static IndexerError substrate(hypergraph_core::HypergraphError error);
  // "no index found for workspace at {path}; run `velmora rust index {path}` first"
  [[nodiscard]] static IndexerError no_index(std::filesystem::path workspace_root);
  // "missing workspace_id sidecar at {path}; the index store may be corrupt"
  [[nodiscard]] static IndexerError missing_workspace_id_sidecar(std::filesystem::path sidecar);
  // "invalid workspace_id in sidecar at {path}: {message}"
  [[nodiscard]] static IndexerError invalid_workspace_id(std::filesystem::path sidecar, std::string message);
  // "no Cargo.toml found walking up from {path}"
  [[nodiscard]] static IndexerError workspace_root_not_found(std::filesystem::path start);
  // "invalid schema kind {kind, quoted}: {message}"
  [[nodiscard]] static IndexerError bad_schema_kind(std::string kind, std::string message);
  // "semantic index error: {text}"
  [[nodiscard]] static IndexerError semantic(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The path of Io, NoIndex, MissingWorkspaceIdSidecar, InvalidWorkspaceId
  // and WorkspaceRootNotFound; empty otherwise.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The package of Rustdoc, NoLibTarget and Parse; the kind text of
  // BadSchemaKind; empty otherwise.
  [[nodiscard]] const std::string& name() const { return name_; }
  // The carried text: Metadata's and Parse's error, Rustdoc's stderr, the
  // message of InvalidWorkspaceId and BadSchemaKind, Semantic's text.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] const std::optional<common::IoError>& io_error() const { return io_; }
  [[nodiscard]] const hypergraph_core::HypergraphError* substrate_error() const {
    return substrate_ ? &*substrate_ : nullptr;
  }
  [[nodiscard]] std::int32_t status() const { return status_; }
  [[nodiscard]] std::uint32_t emitted() const { return emitted_; }
  [[nodiscard]] std::uint32_t pinned() const { return pinned_; }

  [[nodiscard]] std::string message() const;
  // The wrapped error's text for Metadata, Io, Parse and Substrate; absent
  // for the others.
  [[nodiscard]] std::optional<std::string> source() const;
  // Variant and fields: `NoIndex { path: "/w" }`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const IndexerError&, const IndexerError&) = default;

 private:
  explicit IndexerError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::filesystem::path path_;
  std::string name_;
  std::string detail_;
  std::optional<common::IoError> io_;
  std::optional<hypergraph_core::HypergraphError> substrate_;
  std::int32_t status_ = 0;
  std::uint32_t emitted_ = 0;
  std::uint32_t pinned_ = 0;
};

}  // namespace velmora::rust_indexer
