// Whether the three stores agree on units: which rows both other stores
// hold, and what the other stores hold without a row.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/internal/vector_rows.hpp"
#include "velmora_rag/unified_index.hpp"

namespace velmora::rag {

// Narrows `rows` in two passes: first against the vectors, then against the full-text documents,
// which are looked up only for rows that passed the first. Both passes compare content hashes, so
// a unit whose text differs in one store doesn't count as held.
std::expected<std::unordered_set<std::uint64_t>, RagError> units_held(UnifiedIndex& index,
                                                                      std::span<const RegistryKeyRow> rows) {
  auto& s = internal::state_of(index);
  // Vectors another daemon wrote since the last look are held as well.
  RAG_TRY(internal::follow_vector_rows(s));
  auto dense = s.read_dense([&](const internal::DenseStores& d) {
    // These point into the caller's `rows`, which must stay alive and unmoved until the second
    // pass is done.
    std::vector<const RegistryKeyRow*> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      const auto* sha = d.vector_content.find(r.id);
      // The recorded hash and the vector itself are separate lookups and both must succeed. A row
      // hash that doesn't parse equals no recorded hash, so its unit is not held.
      if (sha != nullptr && internal::parse_content_sha(r.content_sha) == *sha && d.backend->contains(r.id))
        out.push_back(&r);
    }
    return out;
  });
  std::unordered_set<std::uint64_t> held;
  for (std::size_t from = 0; from < dense.size(); from += internal::kUnitsPerTransaction) {
    const std::size_t n = std::min(internal::kUnitsPerTransaction, dense.size() - from);
    std::vector<std::uint64_t> ids;
    ids.reserve(n);
    for (std::size_t i = from; i < from + n; ++i) ids.push_back(dense[i]->id);
    auto stored = s.lexical().stored(ids);
    if (!stored) return std::unexpected(std::move(stored.error()));
    for (std::size_t i = 0; i < n; ++i) {
      const auto& doc = (*stored)[i];
      // Answers are matched to ids by position: entry i of this part belongs to `dense[from + i]`,
      // and is empty when there is no document.
      if (doc && internal::parse_content_sha(dense[from + i]->content_sha) == doc->text) held.insert(ids[i]);
    }
  }
  return held;
}

// Lists ids found among the vectors or documents but not in the registry. `corpus` narrows only
// the documents; the vector slots are walked whole.
std::expected<std::vector<std::uint64_t>, RagError> units_without_rows(UnifiedIndex& index, Corpus corpus) {
  auto& s = internal::state_of(index);
  // Ids are taken without regard to corpus, so a vector whose row belongs to another corpus is not
  // reported.
  auto ids = internal::registry_ids(s);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::unordered_set<std::uint64_t> with_row;
  with_row.reserve(ids->size());
  for (std::int64_t id : *ids) with_row.insert(loaded_unit_id(id));
  std::vector<std::uint64_t> out;
  // An id lacking a row in both stores is listed once, at its place among the vectors.
  std::unordered_set<std::uint64_t> seen;
  s.read_dense([&](const internal::DenseStores& d) {
    for (std::uint64_t id : d.backend->slot_ids())
      if (!with_row.contains(id) && seen.insert(id).second) out.push_back(id);
  });
  auto documents = s.lexical().ids(corpus);
  if (!documents) return std::unexpected(std::move(documents.error()));
  for (std::uint64_t id : *documents)
    if (!with_row.contains(id) && seen.insert(id).second) out.push_back(id);
  return out;
}

}  // namespace velmora::rag
