#pragma once
// A query's hits read from their registry rows.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "velmora_rag/error.hpp"
#include "velmora_rag/query.hpp"

namespace velmora::rag::internal {

class IndexState;

// The row of each id as a hit (score 0), in the order of `ids`; none for an
// id without a row or whose row's columns do not read as a hit's. Any other
// failure to read a row is SQLite's error. Takes the registry mutex.
[[nodiscard]] std::expected<std::vector<std::optional<RagHit>>, RagError> fetch_rows(
    IndexState& s, std::span<const std::uint64_t> ids);

// Whether a hit's row matches the query's filter: a vector's filter values
// are those of its unit when the vector was added or loaded, and another
// process may have written the row anew since.
[[nodiscard]] bool row_matches(const RagHit& hit, const RagQuery& q);

}  // namespace velmora::rag::internal
