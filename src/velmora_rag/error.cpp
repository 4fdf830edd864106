/*
 * Carries a RagError's message into the retrieval error, without code or causes.
 */
#include "velmora_rag/error.hpp"

namespace velmora::rag {

retrieval::RetrievalError retrieval_error(const RagError& e) { return retrieval::RetrievalError::invariant(e.message()); }

}  // namespace velmora::rag
