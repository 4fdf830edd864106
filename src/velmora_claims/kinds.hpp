#pragma once
// The fixed kind names of the claims model.
#include <array>
#include <string_view>

#include "hypergraph_core/records.hpp"

namespace velmora::claims {

inline constexpr std::string_view kKindClaimAssertion = "velmora.claim.assertion";
inline constexpr std::string_view kKindClaimEvidencedBy = "velmora.claim.evidenced_by";
inline constexpr std::string_view kKindClaimDerivedFrom = "velmora.claim.derived_from";
inline constexpr std::string_view kKindClaimVerification = "velmora.claim.verification";
inline constexpr std::string_view kKindClaimVerificationAnchor = "velmora.claim.verification_anchor";
inline constexpr std::string_view kKindClaimFaithfulnessObservation = "velmora.claim.faithfulness_observation";
inline constexpr std::string_view kKindEvidencePdfSpan = "velmora.evidence.pdf_span";
inline constexpr std::string_view kKindEvidenceLeanDecl = "velmora.evidence.lean_decl";
inline constexpr std::string_view kKindEvidenceLibraryChunk = "velmora.evidence.library_chunk";
inline constexpr std::string_view kKindCodeDocBlock = "velmora.code.doc_block";
inline constexpr std::string_view kKindFinding = "velmora.finding";
inline constexpr std::string_view kKindFindingBoundToSpan = "velmora.finding.bound_to_span";
inline constexpr std::string_view kKindFindingBoundToClaim = "velmora.finding.bound_to_claim";
inline constexpr std::string_view kKindFindingAcknowledgedRule = "velmora.finding.acknowledged_rule";
inline constexpr std::string_view kKindNoFindingsAttestation = "velmora.no_findings_attestation";
inline constexpr std::string_view kKindNoFindingsScope = "velmora.no_findings_scope";

// The code-item kinds a code_path reference searches, in search order.
inline constexpr std::array<std::string_view, 8> kCodeItemKinds = {
    "velmora.code.fn",     "velmora.code.struct",    "velmora.code.enum",     "velmora.code.trait",
    "velmora.code.module", "velmora.code.type_alias", "velmora.code.constant", "velmora.code.static",
};

// Each builds its kind through SchemaKind::make; the names are valid, and a
// failure would end the process with "static kind name".
[[nodiscard]] hypergraph_core::SchemaKind kind_finding();
[[nodiscard]] hypergraph_core::SchemaKind kind_claim_verification_anchor();
[[nodiscard]] hypergraph_core::SchemaKind kind_finding_bound_to_span();
[[nodiscard]] hypergraph_core::SchemaKind kind_finding_bound_to_claim();
[[nodiscard]] hypergraph_core::SchemaKind kind_finding_acknowledged_rule();

// The same for any of the fixed names above.
[[nodiscard]] hypergraph_core::SchemaKind static_kind(std::string_view name);

}  // namespace velmora::claims
