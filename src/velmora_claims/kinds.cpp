/*
 * Turns the fixed kind names into SchemaKind values, with static_kind as the one path that the
 * shorthands share. It ends the process on a rejected name instead of returning an error, so pass
 * it constants and not text from a request.
 */
#include "velmora_claims/kinds.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora::claims {

hypergraph_core::SchemaKind static_kind(std::string_view name) {
  auto k = hypergraph_core::SchemaKind::make(std::string(name));
  if (!k) {
    std::fputs("static kind name\n", stderr);
    std::abort();
  }
  return std::move(*k);
}

hypergraph_core::SchemaKind kind_finding() { return static_kind(kKindFinding); }
hypergraph_core::SchemaKind kind_claim_verification_anchor() { return static_kind(kKindClaimVerificationAnchor); }
hypergraph_core::SchemaKind kind_finding_bound_to_span() { return static_kind(kKindFindingBoundToSpan); }
hypergraph_core::SchemaKind kind_finding_bound_to_claim() { return static_kind(kKindFindingBoundToClaim); }
hypergraph_core::SchemaKind kind_finding_acknowledged_rule() { return static_kind(kKindFindingAcknowledgedRule); }

}  // namespace velmora::claims
