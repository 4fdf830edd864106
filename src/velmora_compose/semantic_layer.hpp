#pragma once
// The semantic layer (a workspace's own hybrid retriever) and the source
// layer, which serves one stored result in its place.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora_compose/layer.hpp"
#include "velmora_compose/pack.hpp"
#include "velmora_compose/workspace_retriever.hpp"
#include "velmora_ml/embedder.hpp"

namespace velmora::compose {

// The semantic layer's fixed weights.
inline constexpr float kSemanticLexWeight = 0.5f;
inline constexpr float kSemanticDenseWeight = 0.5f;

struct SemanticLayer {
  using Hit = SemanticHit;
  std::shared_ptr<WorkspaceRetriever> retriever;

  // Runs inline: the hybrid search with weights 0.5 / 0.5 and k = top_k; the
  // first top_k hits, kind "unknown" when the hit has none. An Io not-found
  // search failure is Unavailable with its display; any other QueryFailed
  // with its display.
  [[nodiscard]] LayerOp<SemanticHit> query(std::string_view query, std::size_t top_k) const;
};

// The retriever of `<base>/workspaces/<id>` (see open_workspace_retriever
// for the errors) wrapped as a layer.
[[nodiscard]] std::expected<SemanticLayer, ComposeError> open_semantic_layer(const std::filesystem::path& base,
                                                                            std::string_view workspace_id,
                                                                            std::shared_ptr<ml::Embedder> embedder);

struct SourceLayer {
  using Hit = SemanticHit;
  LayerResult<SemanticHit> stored;

  // The first top_k stored hits, or a copy of the stored error; the query
  // text is not used.
  [[nodiscard]] LayerOp<SemanticHit> query(std::string_view query, std::size_t top_k) const;
};

}  // namespace velmora::compose
