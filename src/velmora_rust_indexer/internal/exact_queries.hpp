#pragma once
// The queries answered as the store reads give them, one read at a time:
// nodes by kind, a node by id, the edges into or out of a node. The tables
// of code_parts.hpp give the same answers faster; these give them when the
// tables cannot (a node read by id that does not convert, an id stored in
// another form than its own, an edge that does not convert), so the rows
// and the error are the ones these reads meet in their order.
#include <expected>
#include <string_view>
#include <vector>

#include "velmora_rust_indexer/code_index_store.hpp"
#include "velmora_rust_indexer/indexer_error.hpp"
#include "velmora_rust_indexer/queries.hpp"
#include "velmora_rust_indexer/semantic.hpp"

namespace velmora::rust_indexer::internal {

[[nodiscard]] std::expected<std::vector<ImplHit>, IndexerError> find_code_impls_exact(const CodeIndexStore& store,
                                                                                       std::string_view target);
[[nodiscard]] std::expected<std::vector<ReferenceHit>, IndexerError> find_code_references_exact(
    const CodeIndexStore& store, std::string_view target);
[[nodiscard]] std::expected<std::vector<CodeDocument>, IndexerError> collect_code_documents_exact(
    const CodeIndexStore& store);

}  // namespace velmora::rust_indexer::internal
