#pragma once
// Registry statements the batch write, the manifest and the query share.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag::internal {

// The upsert statement of `upsert_unit` with the unit's eleven values bound.
[[nodiscard]] std::expected<void, RagError> bind_unit(Stmt& st, const Unit& unit);
[[nodiscard]] const char* upsert_unit_sql();

// Every unit in order with one prepared statement inside one transaction,
// under one hold of the registry mutex. On a failing row the rows before it
// are still committed (as separate upserts would have left them) and the
// failure is returned.
[[nodiscard]] std::expected<void, RagError> upsert_units(IndexState& s, std::span<const Unit> units);

// "SELECT COUNT(*) FROM units WHERE corpus = ?1" (negative reads as 0).
[[nodiscard]] std::expected<std::uint64_t, RagError> count_corpus(IndexState& s, Corpus corpus);
// "SELECT model FROM units LIMIT 1"; empty when there is no row.
[[nodiscard]] std::expected<std::string, RagError> first_model(IndexState& s);

}  // namespace velmora::rag::internal
