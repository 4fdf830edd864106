/*
 * Turns one scorer verdict into an edge draft whose id is a hash of the two node ids and the model
 * name. The scores and the label stay out of the hash, so a second verdict by the same model on
 * the same pair gets the same id even when its numbers differ.
 */
#include "velmora_claims/faithfulness.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "velmora_claims/kinds.hpp"
#include "velmora_common/blake3.hpp"

namespace velmora::claims {

namespace hg = hypergraph_core;

namespace {

// The stored attribute keeps the 32-bit value widened, so 0.9 is stored as
// 0.8999999761581421; JSON has no NaN, hence null.
nlohmann::json widened(float v) {
  // Infinities become null here too, not just NaN.
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

}  // namespace

hg::EdgeId faithfulness_edge_id(hg::NodeId claim, hg::NodeId span, std::string_view model) {
  common::Blake3Hasher hasher;
  hasher.update("faithfulness_observation");
  hasher.update(claim.to_string());
  hasher.update(":");
  hasher.update(span.to_string());
  hasher.update(":");
  // The model goes last, so a colon inside its name cannot be taken for one of the separators
  // before it.
  hasher.update(model);
  const auto digest = hasher.finalize();
  std::array<std::uint8_t, 16> head{};
  std::copy_n(digest.begin(), head.size(), head.begin());
  return hg::EdgeId::from_bytes(head);
}

EdgeDraft faithfulness_observation(hg::NodeId claim, hg::NodeId span, std::string_view model,
                                   const NliVerdict& verdict) {
  // The creator is minted on each call, so two drafts with equal ids still carry different
  // creators.
  return EdgeDraft{.id = faithfulness_edge_id(claim, span, model),
                   .kind = static_kind(kKindClaimFaithfulnessObservation),
                   .source = claim,
                   .target = span,
                   .attrs = {{"entailment", widened(verdict.entailment)},
                             {"neutral", widened(verdict.neutral)},
                             {"contradiction", widened(verdict.contradiction)},
                             {"label", verdict.label},
                             {"model", model}},
                   .creator = hg::PrincipalId::mint()};
}

}  // namespace velmora::claims
