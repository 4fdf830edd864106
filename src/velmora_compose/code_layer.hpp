#pragma once
// The code layer: symbols of a Rust code index whose name contains the
// query. The store work runs on a layer thread (see layer.hpp).
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_compose/layer.hpp"
#include "velmora_compose/pack.hpp"
#include "velmora_rust_indexer/queries.hpp"

namespace velmora::compose {

// The symbol hits of the index registered for `root` (the directory itself
// taken as a Cargo workspace root), by name then kind. NoIndex, a missing or
// unreadable workspace_id sidecar and an invalid workspace id are
// Unavailable with the index error's text; every other index error is
// QueryFailed "rust-indexer: {}". Only the first `limit` hits are found.
// What it read is kept in memory for the next query (see the rust indexer's
// code_index_store.hpp), which sees any change to the index's files made
// meanwhile; no connection to the index outlives the query.
[[nodiscard]] LayerResult<rust_indexer::SymbolHit> run_code_query(
    const std::filesystem::path& root, std::string_view query,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

// "fn parse" for velmora.code.fn named parse; crate_name "", no doc.
[[nodiscard]] CodeHit code_hit_of(const rust_indexer::SymbolHit& s);

struct CodeLayer {
  using Hit = CodeHit;
  std::filesystem::path root;

  // The first top_k symbol hits as CodeHits, found on a layer thread. An
  // exception that escapes the query is QueryFailed "spawn_blocking panic: {}".
  [[nodiscard]] LayerOp<CodeHit> query(std::string_view query, std::size_t top_k) const;
};

}  // namespace velmora::compose
