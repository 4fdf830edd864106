#pragma once
// The two ranked lists a query fuses: the dense one (the nearest vectors,
// among the filter's units when the query has a filter) and the lexical one
// (the full-text top k for the query's words under the same filter).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "velmora_rag/error.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_retrieval/dense_backend.hpp"

namespace velmora::rag::internal {

class IndexState;

// The `want` nearest vectors to `qv`, among the units that match the query's
// filter (from the filter table, unit_filter.hpp) when it has one; none for a
// filter no stored vector matches or an empty backend. Takes the backend
// lock shared.
[[nodiscard]] retrieval::SearchResult dense_list(IndexState& s, const RagQuery& q, std::span<const float> qv,
                                                 std::size_t want);

// The ids of the top k full-text documents for the query's words and
// filter, best first. A document whose unit has no row is the query's to
// pass over, as a vector's is. Takes no lock of the index.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, RagError> lexical_list(IndexState& s, const RagQuery& q,
                                                                               std::size_t k);

}  // namespace velmora::rag::internal
