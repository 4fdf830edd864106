#pragma once
// Writes of the full text that compare first, for callers that rewrite many
// units of which few changed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "velmora_rag/error.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag::internal {

// A document to write: the unit's id and its draft.
struct LexicalDoc {
  std::uint64_t id = 0;
  const UnitDraft* draft = nullptr;
};

// Deletes the documents of `gone`, then writes each of `docs` whose stored
// document is absent or differs in its text or filter values from what
// lexical_upsert_unit would write, skipping the others; in commits of at
// most kUnitsPerTransaction changes, each taking the database's writer lock
// for itself, waiting for it as `wait` says. Returns the number of
// documents written. On a failure the commit under way is dropped whole;
// the ones before it stay. Takes the full-text writer mutex.
[[nodiscard]] std::expected<std::size_t, RagError> write_changed_documents(IndexState& s,
                                                                           std::span<const std::uint64_t> gone,
                                                                           std::span<const LexicalDoc> docs,
                                                                           const WriterWait& wait);

}  // namespace velmora::rag::internal
