#pragma once
// A faithfulness observation: the NLI scorer's verdict on a claim
// (hypothesis) against one evidence span (premise), kept as one edge from
// the claim to the span. Its id derives from claim, span and model, so a
// repeat lands on the stored edge. Pure; thread-safe.
#include <string>
#include <string_view>

#include "hypergraph_core/ids.hpp"
#include "velmora_claims/drafts.hpp"

namespace velmora::claims {

// One verdict as the scorer gives it.
struct NliVerdict {
  float entailment = 0;
  float neutral = 0;
  float contradiction = 0;
  std::string label;
};

// BLAKE3("faithfulness_observation" claim ":" span ":" model), first 16
// bytes big-endian; ids in canonical text.
[[nodiscard]] hypergraph_core::EdgeId faithfulness_edge_id(hypergraph_core::NodeId claim,
                                                           hypergraph_core::NodeId span, std::string_view model);

// The velmora.claim.faithfulness_observation edge: attrs entailment,
// neutral, contradiction (each 32-bit value widened, null when not finite),
// label and model; a freshly minted creator.
[[nodiscard]] EdgeDraft faithfulness_observation(hypergraph_core::NodeId claim, hypergraph_core::NodeId span,
                                                 std::string_view model, const NliVerdict& verdict);

}  // namespace velmora::claims
