#pragma once
// Faithfulness scoring: the engine's NLI scorer's verdict on a claim
// (hypothesis) against each listed span (premise), kept as the claims
// model's observation edge from the claim to the span
// (claims::faithfulness_observation). Edge ids derive from claim, span and
// model, so a repeat stores nothing new (the first scores stay) and answers
// the new scores under the old ids.
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "velmora_common/json_out.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"
#include "velmora_ml/embedder.hpp"

namespace velmora::daemon::engine {

struct ScoreRequest {
  std::string claim_id;
  std::vector<std::string> span_ids;
};

struct FaithfulnessObservation {
  std::string span_id;  // canonical text
  std::string edge_id;  // canonical text
  ml::NliScore score;
  std::string model;
};

struct ScoreResponse {
  std::vector<FaithfulnessObservation> observations;  // in span order
  std::uint32_t edges_minted = 0;  // observations made, counting edges already stored
};

// Writes {"entailment":…,"neutral":…,"contradiction":…,"label":…}, each
// score in its shortest 32-bit form ("0.9"), null when not finite.
void write_nli_score(common::JsonOut& out, const ml::NliScore& score);

// Parses every id first (BadRequest "claim_id: invalid ULID: ..." or
// "span_id <as sent>: invalid ULID: ..."), checks the kind registry, reads
// the claim's `text` and each span's `text` / `canonical_path` (else "")
// under the store map's read lock, scores all pairs with host.nli_scorer()
// with no lock held, then appends the edges under the write lock, in one
// store transaction. Scores and pairs are zipped to the shorter list. Errors:
// UnknownWorkspace; UnknownDocument for a missing claim or span; BadRequest
// "node <id> has no `text` attr; cannot use as NLI hypothesis"; Ml for a
// scorer failure (nothing written);
// Substrate for store failures (no edge of the call stored). `stop` is
// handed to the scorer and looked at once more under the write lock, before
// the first edge (write_cancelled); the edges are then all appended.
[[nodiscard]] std::expected<ScoreResponse, EngineError> score_faithfulness(OperationHost& host,
                                                                           hypergraph_core::WorkspaceId workspace,
                                                                           const ScoreRequest& request,
                                                                           std::stop_token stop = {});

// Compact {"observations":[{"span_id","edge_id","score":{"entailment",
// "neutral","contradiction","label"},"model"}...],"edges_minted":n}; scores
// in their shortest 32-bit form, null when not finite.
void write_json(common::JsonOut& out, const ScoreResponse& response);

}  // namespace velmora::daemon::engine
