#pragma once
// A claim of the model: how it came to be, the request that authors it, its
// attributes and derived id, and the records that authoring and committing
// it store. Drafting reads the workspace's store to resolve evidence and
// writes nothing. Thread-safe.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/records.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_claims/drafts.hpp"
#include "velmora_claims/error.hpp"
#include "velmora_claims/evidence_ref.hpp"
#include "velmora_claims/kinds.hpp"

namespace velmora::claims {

// How a claim came to be; written as its lower-case name.
enum class ClaimProvenance { Typed, Manual, Ingested, Mined };

[[nodiscard]] std::string_view to_string(ClaimProvenance p);
// Exact, case-sensitive; "unknown variant `X`, expected one of `typed`,
// `manual`, `ingested`, `mined`" otherwise.
[[nodiscard]] std::expected<ClaimProvenance, std::string> claim_provenance_from_string(std::string_view text);

// The request of claim authoring; the defaults are those of a caller that
// leaves a field out.
struct ClaimCreateRequest {
  std::string text;
  std::vector<EvidenceRef> evidence;
  std::string kind{kKindClaimAssertion};
  ClaimProvenance provenance = ClaimProvenance::Manual;
  bool verified = false;
  std::string lang = "en";
  std::optional<std::string> source_doc;
  std::optional<std::string> speaker_label;
};

// The claim's attrs: text (unchanged), speaker, provenance, verified, lang,
// source_doc (null when absent).
[[nodiscard]] nlohmann::json claim_attrs(const ClaimCreateRequest& req, hypergraph_core::PrincipalId speaker);

// derive_node_id of "<workspace>::claim::<source_doc or speaker>::<BLAKE3 hex
// of the text>" and the canonical JSON of `attrs`.
[[nodiscard]] hypergraph_core::NodeId claim_node_id(hypergraph_core::WorkspaceId workspace,
                                                    const ClaimCreateRequest& req,
                                                    hypergraph_core::PrincipalId speaker,
                                                    const nlohmann::json& attrs);

// True when nothing but Unicode White_Space is left after trimming both ends.
[[nodiscard]] bool is_blank_claim_text(std::string_view text);

// The velmora.claim.evidenced_by edge that binds `claim` to one evidence
// node: {"role":"supports","manual":true}, id derived.
[[nodiscard]] EdgeDraft evidence_edge(hypergraph_core::NodeId claim, hypergraph_core::NodeId evidence,
                                      hypergraph_core::PrincipalId creator);

// The records of authoring a claim of `kind` spoken by `speaker`: the claim
// node (indexed once stored), then one evidence edge per reference in order,
// and each Lean declaration's evidence node. The claim and its edges have
// the speaker as creator. Errors: InvalidShape "text is empty" for a blank
// text; the first reference that does not resolve (resolve_evidence).
[[nodiscard]] std::expected<RecordDrafts, ClaimsError> draft_claim(const ClaimCreateRequest& req,
                                                                   hypergraph_core::SchemaKind kind,
                                                                   hypergraph_core::PrincipalId speaker,
                                                                   hypergraph_core::WorkspaceId workspace,
                                                                   const hypergraph_core::HypergraphStore& store);

// The records of committing the stored claim `claim`: one evidence edge per
// reference, the claim's one velmora.claim.verification_anchor node
// {"claim_id"} (id derived from the claim, indexed once stored) and the
// velmora.claim.verification edge {"verified_at":"now"} from the claim to
// it. Each record gets a freshly minted creator. Errors: the first
// reference that does not resolve.
[[nodiscard]] std::expected<RecordDrafts, ClaimsError> draft_commit(hypergraph_core::NodeId claim,
                                                                    const std::vector<EvidenceRef>& evidence,
                                                                    hypergraph_core::WorkspaceId workspace,
                                                                    const hypergraph_core::HypergraphStore& store);

}  // namespace velmora::claims
