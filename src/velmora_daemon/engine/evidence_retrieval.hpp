#pragma once
// Evidence retrieval: a free-text query searched over the bound workspace's
// units and the library's units in the unified index, library hits turned
// into the claims model's library-chunk evidence nodes (so a claim can cite
// them by id), the
// merged rows ranked and cut, their texts read from the evidence graph and
// the best of them scored by the NLI scorer against the query.
//
// It degrades instead of failing: a failed workspace search and a failed
// scorer leave the tags "dense_unavailable" and "nli_unavailable" and a WARN
// event; a failed library search is dropped silently.
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "velmora_common/json_out.hpp"
#include "velmora_claims/library_chunk.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_rag/query.hpp"

namespace velmora::daemon::engine {

inline constexpr std::size_t kRetrieveDefaultTopK = 10;
inline constexpr std::size_t kRetrieveDefaultNliTopN = 3;
// top_k beyond this counts as this. Each unified query already returns at
// most this many hits, so the cap only bounds what a huge value would make
// the call reserve and read; it drops nothing the index would have given.
inline constexpr std::size_t kRetrieveMaxTopK = rag::kMaxQueryK;

inline constexpr std::string_view kDegradedDense = "dense_unavailable";
inline constexpr std::string_view kDegradedNli = "nli_unavailable";
inline constexpr std::string_view kRetrieveLogTarget = "velmora_daemon::engine";

struct RetrieveRequest {
  std::string query;
  std::size_t top_k = kRetrieveDefaultTopK;
  std::optional<float> lex_weight;
  std::optional<float> dense_weight;
  std::optional<std::size_t> nli_top_n;
};

struct RetrieveHit {
  std::string node_id;  // canonical text
  std::string kind;
  std::string text;
  float final_score = 0;
  float lex_score = 0;  // always 0
  float dense_score = 0;  // equal to final_score
  std::optional<ml::NliScore> nli_score;
};

struct RetrieveResponse {
  std::vector<RetrieveHit> hits;  // best first
  std::vector<std::string> degraded;  // each tag at most once, in the order they arose
};

// Checks the weights first (BadRequest "lex_weight and dense_weight must
// both be supplied or both omitted" / "... must sum to 1.0"), then the
// workspace (UnknownWorkspace). top_k 0 answers no hits without searching.
// Library hits are appended as velmora.evidence.library_chunk nodes under
// the store map's write lock, all in one store transaction (ensure_workspace
// first; Substrate on store failures, none stored), and handed to
// host.sync_node (its error).
// Hit texts are read under the read lock; no lock is held while the index
// query (host.query_index) or the scorer (host.nli_scorer) runs. `stop` is
// handed to both, and stops the appends only before the first
// (write_cancelled); once one is made, all of them and their syncs run.
[[nodiscard]] std::expected<RetrieveResponse, EngineError> retrieve(OperationHost& host,
                                                                    hypergraph_core::WorkspaceId workspace,
                                                                    const RetrieveRequest& request,
                                                                    std::stop_token stop = {});

// The passage a library hit names: the entry's key (native_id), the ord,
// the unit's kind and its excerpt.
[[nodiscard]] claims::LibraryChunk library_chunk_of(const rag::RagHit& hit);

// Compact {"hits":[{"node_id","kind","text","final_score","lex_score",
// "dense_score","nli_score"?}...],"degraded":[...]}; floats in their shortest
// 32-bit form, null when not finite; nli_score left out when absent.
void write_json(common::JsonOut& out, const RetrieveResponse& response);

}  // namespace velmora::daemon::engine
