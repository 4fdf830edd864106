/*
 * Supplies the semantic section of a pack, either by searching a workspace or from a stored
 * result. SemanticLayer defers its search until the operation is awaited and turns retrieval
 * errors into layer errors; SourceLayer has its answer ready at once.
 */
#include "velmora_compose/semantic_layer.hpp"

namespace velmora::compose {

LayerOp<SemanticHit> SemanticLayer::query(std::string_view query, std::size_t top_k) const {
  // The retriever is shared with the operation, but `query` is only a view: the caller's text must
  // live until the operation has been awaited.
  return LayerOp<SemanticHit>::run_inline([r = retriever, query, top_k]() -> LayerResult<SemanticHit> {
    auto found = workspace_hybrid_search(*r, query, kSemanticLexWeight, kSemanticDenseWeight, top_k);
    if (!found) {
      const auto& e = found.error();
      if (e.io_error() && e.io_error()->is_not_found()) return std::unexpected(ComposeError::unavailable(e.message()));
      return std::unexpected(ComposeError::query_failed(e.message()));
    }
    std::vector<SemanticHit> hits;
    for (auto& h : *found) {
      if (hits.size() >= top_k) break;
      // The search gives no passage text or citation, so those members stay empty.
      hits.push_back(SemanticHit{std::move(h.node_id), h.kind ? std::move(*h.kind) : std::string("unknown"), "",
                                 h.score, std::nullopt});
    }
    return hits;
  });
}

std::expected<SemanticLayer, ComposeError> open_semantic_layer(const std::filesystem::path& base,
                                                              std::string_view workspace_id,
                                                              std::shared_ptr<ml::Embedder> embedder) {
  auto r = open_workspace_retriever(base, workspace_id, std::move(embedder));
  if (!r) return std::unexpected(std::move(r.error()));
  return SemanticLayer{std::move(*r)};
}

LayerOp<SemanticHit> SourceLayer::query(std::string_view, std::size_t top_k) const {
  if (!stored) return LayerOp<SemanticHit>::ready(std::unexpected(stored.error()));
  // The min keeps the end iterator in range: 3 stored hits with top_k 10 give 3. The hits are
  // copied, so the layer can answer again.
  std::vector<SemanticHit> hits(stored->begin(), stored->begin() + static_cast<std::ptrdiff_t>(std::min(top_k, stored->size())));
  return LayerOp<SemanticHit>::ready(std::move(hits));
}

}  // namespace velmora::compose
