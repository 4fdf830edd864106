#pragma once
// What a test puts into an index it opens (UnifiedIndex::open's `probe`):
// the full text's probe (lexical_index.hpp), and the state once it is open,
// which the test then reaches through its locked sections like the rest of
// this component. The daemon opens with none.
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/lexical_index.hpp"

namespace velmora::rag::internal {

class IndexProbe : public LexicalIndex::Probe {
 public:
  // Told once the open has succeeded, before the handle is returned.
  virtual void opened(IndexState& state) = 0;
};

}  // namespace velmora::rag::internal
