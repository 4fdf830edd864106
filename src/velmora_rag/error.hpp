#pragma once
// The unified index reports failures as a dynamic error: a message (the text
// of the SQLite, full-text, dense or I/O failure, or one of this component's
// own texts) and the causes under it. `sync_workspace_units` alone answers
// with `RetrievalError::Invariant` instead, which the engine wraps.
#include <string>

#include "velmora_common/error_chain.hpp"

namespace velmora::rag {

using RagError = common::ErrorChain;

// The error text of a full-text index whose table differs from ours.
inline constexpr const char* kLexicalSchemaMismatch = "An index exists but the schema does not match.";

}  // namespace velmora::rag
