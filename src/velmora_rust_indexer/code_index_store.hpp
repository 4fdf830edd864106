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
// The connection, and the tables the queries build from it, are kept
// between calls (internal/index_cache.hpp): every open checks that the path
// still names the same file and that nothing was committed to it since, and
// opens or rebuilds what no longer holds, so a call sees the index as it is
// when the call opens it.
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
class CodeIndexEntry;
}

struct CodeIndexStore {
  std::shared_ptr<internal::CodeIndexEntry> index;
  // Every read by kind and every count is restricted to this workspace.
  hypergraph_core::WorkspaceId workspace_id;
  std::filesystem::path store_path;  // the opened store.sqlite
  // The state of the file this call reads (internal/index_cache.hpp).
  std::uint64_t generation = 0;

  // The connection to store.sqlite, shared with the other calls on it.
  [[nodiscard]] const hypergraph_core::HypergraphStore& store() const;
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
// ULID; Substrate when SQLite cannot open the store, the schema cannot be
// applied or the change stamp cannot be read. Thread-safe.
[[nodiscard]] std::expected<CodeIndexStore, IndexerError> open_code_index_store(std::string_view workspace_root);

}  // namespace velmora::rust_indexer
