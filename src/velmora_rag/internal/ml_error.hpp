#pragma once
#include "velmora_ml/ml_error.hpp"
#include "velmora_rag/error.hpp"

namespace velmora::rag::internal {

// The embedder's error as the index's: its text alone. That text already
// ends with its source's (the I/O error of a worker that did not start, the
// JSON error of a reply), so a cause would only repeat it in the logged
// "message: cause" form.
[[nodiscard]] inline RagError from_ml(const ml::MlError& e) { return RagError(RagErrc::embedder, e.message()); }

}  // namespace velmora::rag::internal
