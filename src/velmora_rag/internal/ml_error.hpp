#pragma once
#include "velmora_ml/ml_error.hpp"
#include "velmora_rag/error.hpp"

namespace velmora::rag::internal {

// The embedder's error as the index's: its text, and its source as the
// cause when it has one.
[[nodiscard]] inline RagError from_ml(const ml::MlError& e) {
  RagError err(RagErrc::embedder, e.message());
  if (auto src = e.source()) err.caused_by(*src);
  return err;
}

}  // namespace velmora::rag::internal
