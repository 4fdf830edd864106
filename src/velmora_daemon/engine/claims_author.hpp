#pragma once
// Claim authoring: one claim node with a derived id and one
// velmora.claim.evidenced_by edge per evidence reference, stored together,
// then indexed into the unified index.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "velmora_claims/evidence_ref.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"

namespace velmora::daemon::engine {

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
  std::vector<claims::EvidenceRef> evidence;
  std::string kind{claims::kKindClaimAssertion};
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

// Authors the claim and returns its id. The principal comes from the speaker
// label (principal_for_label, under the store map's read lock only) or is
// minted; then,
// under the store map's write lock held to the end: the text check, the
// node, every reference resolved and every edge built before any write, the
// node, its edges and any Lean declaration node appended in one store
// transaction, then the node synced into the unified index (embedding under
// the lock). A record already stored counts as done, so the same request with
// the same label gives the same id and stores nothing new.
//
// Errors: UnknownWorkspace; Claims (label table, malformed stored principal,
// blank text "text is empty", node or edge not building, a reference that
// does not resolve: nothing appended); BadRequest "kind: ..." for a kind
// that is not a dotted name (the label row stays); Substrate for an append
// failure (nothing of the claim stored); the sync's own error, which leaves
// the claim stored whole, to be indexed by the next start.
// `stop` is looked at once, when the write lock is held and nothing is
// appended (write_cancelled, only the label row stored); after that the call
// runs to its end.
[[nodiscard]] std::expected<hypergraph_core::NodeId, EngineError> author_claim(OperationHost& host,
                                                                               hypergraph_core::WorkspaceId workspace,
                                                                               const ClaimCreateRequest& req,
                                                                               std::stop_token stop = {});

}  // namespace velmora::daemon::engine
