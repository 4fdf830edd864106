#pragma once
// The unified index's failures: what went wrong as a code a caller branches
// on, and the message (the text of the SQLite, full-text, dense or I/O
// failure, or one of this component's own texts) with the causes under it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora_common/error_chain.hpp"
#include "velmora_retrieval/error.hpp"

namespace velmora::rag {

enum class RagErrc : std::uint8_t {
  failed,     // a store failed: SQLite's, the full text's or the file system's text
  embedder,   // the embedder failed, or its reply does not fit the index
  busy,       // another process held the full-text writer lock past the wait
  stopped,    // a stop requested ended the work
  closed,     // the index's files are closed (the way out of the process)
  damaged,    // an index file is damaged
  read_only,  // the index folder cannot be written
};

class RagError {
 public:
  explicit RagError(std::string message) : RagError(RagErrc::failed, std::move(message)) {}
  RagError(RagErrc code, std::string message) : code_(code), chain_(std::move(message)) {}

  [[nodiscard]] RagErrc code() const { return code_; }
  [[nodiscard]] const std::string& message() const { return chain_.message(); }
  [[nodiscard]] const std::vector<std::string>& causes() const { return chain_.causes(); }
  RagError& caused_by(std::string cause) {
    chain_.caused_by(std::move(cause));
    return *this;
  }
  // The message and causes as common::ErrorChain words them.
  [[nodiscard]] std::string flat() const { return chain_.flat(); }
  [[nodiscard]] std::string report() const { return chain_.report(); }
  // This error under a caller's context message, as a dynamic error.
  [[nodiscard]] common::ErrorChain context(std::string outer) const& { return chain_.context(std::move(outer)); }
  [[nodiscard]] common::ErrorChain context(std::string outer) && { return std::move(chain_).context(std::move(outer)); }

 private:
  RagErrc code_;
  common::ErrorChain chain_;
};

// A failed write of units as the retrieval error the engine carries, one
// variant for every cause (the embedder's failure, a file of the index busy
// past the bound, read-only, full, damaged or gone, a stop): `Invariant`
// with the message, so every such failure reads "retrieval: invariant: "
// and then its own words. Callers that branch on the cause use code().
[[nodiscard]] retrieval::RetrievalError retrieval_error(const RagError& e);

// The error text of a full-text index whose table differs from ours.
inline constexpr const char* kLexicalSchemaMismatch = "An index exists but the schema does not match.";

}  // namespace velmora::rag
