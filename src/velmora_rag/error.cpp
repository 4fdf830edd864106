#include "velmora_rag/error.hpp"

#include <system_error>

namespace velmora::rag {

retrieval::RetrievalError retrieval_error(const RagError& e) {
  if (e.code() == RagErrc::embedder) return retrieval::RetrievalError::ml(e.message());
  const auto code = e.code() == RagErrc::busy ? std::errc::device_or_resource_busy : std::errc::io_error;
  return retrieval::RetrievalError::io(retrieval::IoError{std::make_error_code(code), e.message()});
}

}  // namespace velmora::rag
