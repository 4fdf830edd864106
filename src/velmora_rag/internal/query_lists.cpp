/*
 * Builds a filter from the query's optional corpus, project and kind, then runs it through the
 * vector backend or the full-text index. An unset field stays unset in the filter and so does not
 * narrow the search.
 */
#include "velmora_rag/internal/query_lists.hpp"

#include <string>
#include <utility>

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/words.hpp"

namespace velmora::rag::internal {

retrieval::SearchResult dense_list(IndexState& s, const RagQuery& q, std::span<const float> qv, std::size_t want) {
  return s.read_dense([&](const DenseStores& d) {
    retrieval::SearchResult dense;
    if (q.corpus || q.project || q.kind) {
      UnitFilterTable::Filter f;
      if (q.corpus) f.corpus = std::string(corpus_name(*q.corpus));
      f.project = q.project;
      f.kind = q.kind;
      const auto ids = d.filters.allowed(f);
      // A filter that allows no ids skips the search and leaves the default, empty result; the
      // unfiltered search below is never a fallback for it.
      if (!ids.empty()) dense = d.backend->search_filtered(qv, want, ids);
    } else if (!d.backend->is_empty()) {
      dense = d.backend->search(qv, want);
    }
    return dense;
  });
}

std::expected<std::vector<std::uint64_t>, RagError> lexical_list(IndexState& s, const RagQuery& q, std::size_t k) {
  const auto terms = lexical_terms(q.text);
  // Text that yields no terms is an empty list, not an error, and the index is not asked.
  if (terms.empty()) return std::vector<std::uint64_t>{};
  LexicalIndex::Filter filter;
  if (q.corpus) filter.corpus = std::string(corpus_name(*q.corpus));
  filter.project = q.project;
  filter.kind = q.kind;
  auto search = s.lexical().search(terms, filter, k);
  if (!search) return std::unexpected(std::move(search.error()));
  std::vector<std::uint64_t> ids;
  ids.reserve(search->found.size());
  for (const auto& f : search->found) ids.push_back(f.id);
  return ids;
}

}  // namespace velmora::rag::internal
