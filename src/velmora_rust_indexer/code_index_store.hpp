#pragma once
// Where the index of a Cargo workspace root lies and how it is opened.
//
//   <profile>/.velmora/rust/<16 hex>/store.sqlite      evidence-graph store
//   <profile>/.velmora/rust/<16 hex>/workspace_id.txt  ULID the indexer wrote under
//
// The 16 hex characters are the first 8 bytes of BLAKE3 over the canonical
// root's text. The daemon never writes index content; opening only creates
// the schema objects that are missing.
//
// What calls read is kept between them as tables in memory the daemon owns
// (internal/index_cache.hpp), answered only while the store's files are as
// they were when the tables were read; no connection outlives its call.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_rust_indexer/indexer_error.hpp"

namespace velmora::rust_indexer {

namespace internal {
class CodeIndexTables;
class CallConnection;
}  // namespace internal

struct CodeIndexStore {
  // Every read by kind and every count is restricted to this workspace.
  hypergraph_core::WorkspaceId workspace_id;
  std::filesystem::path store_path;  // the opened store.sqlite
  // The tables of this workspace as the files were when the call looked at
  // them: kept between calls, or the call's own.
  std::shared_ptr<internal::CodeIndexTables> tables;
  std::shared_ptr<internal::CallConnection> connection;

  // The call's connection to store.sqlite, opened at the first read that
  // needs it and closed when the call drops the store; the storage error
  // when SQLite will not open it.
  [[nodiscard]] std::expected<const hypergraph_core::HypergraphStore*, hypergraph_core::HypergraphError> store() const;
};

// The path of store.sqlite for `workspace_root`: the user-profile folder (or
// "/root" when there is none), ".velmora/rust", the digest directory, then
// "store.sqlite". A root that cannot be canonicalised is hashed as written;
// path text that is not UTF-8 is hashed with U+FFFD in place of each bad
// sequence. Never fails; touches nothing.
[[nodiscard]] std::filesystem::path code_index_store_path(std::string_view workspace_root);

// Opens and checks the index of `workspace_root`, in this order:
// NoIndex (with the root as given) when store.sqlite's metadata cannot be
// read; MissingWorkspaceIdSidecar when workspace_id.txt is missing,
// unreadable or not UTF-8; InvalidWorkspaceId when its trimmed text is not a
// ULID; Substrate when SQLite cannot open the store or the schema cannot be
// applied (when nothing kept answers for the files as they are, the store
// is opened here; else at the first read the kept tables do not answer).
// Thread-safe.
[[nodiscard]] std::expected<CodeIndexStore, IndexerError> open_code_index_store(std::string_view workspace_root);

}  // namespace velmora::rust_indexer
