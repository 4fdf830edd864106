#pragma once
// Findings of the model: an agent's finding bound to evidence coordinates,
// spans, a claim and a rule, and an agent's attestation that a scope holds
// no findings. Each record's id comes from the agent and what it points at,
// so the same registration lands on the same record. Pure; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "velmora_claims/drafts.hpp"
#include "velmora_claims/findings_consistency.hpp"

namespace velmora::claims {

enum class FindingSeverity { Critical, Warning, Info };
enum class EvidenceCoordKind { Page, Line, FigureId, EquationId, SectionId };

struct EvidenceCoord {
  EvidenceCoordKind kind = EvidenceCoordKind::Page;
  std::string value;  // free text, never interpreted
};

struct RegisterFindingRequest {
  std::string agent;
  std::string explanation;
  FindingSeverity severity = FindingSeverity::Info;
  std::vector<EvidenceCoord> evidence_coords;
  std::optional<std::string> claim_id;  // null reads as absent
  std::vector<std::string> span_ids;
  std::optional<std::string> rule_id;  // null reads as absent
};

struct RegisterNoFindingsRequest {
  std::string agent;
  std::string scope_summary;
  std::vector<std::string> scope_node_ids;  // as supplied
};

// Wire names: "critical", ...; "page", "line", "figure_id", ...
[[nodiscard]] std::string_view to_string(FindingSeverity s);
[[nodiscard]] std::string_view to_string(EvidenceCoordKind k);

// The coordinates in debug form, for the L3 event:
// `[EvidenceCoord { kind: Page, value: "3" }]`.
[[nodiscard]] std::string evidence_coords_debug(const std::vector<EvidenceCoord>& coords);

// The L1 record every finding carries: {"checks":[...],"passed":true}.
[[nodiscard]] const nlohmann::json& finding_l1_record();
// L3 has no rules library to consult.
inline constexpr std::string_view kL3NoRules = "no_rules_in_library";

// derive_node_id("finding::<ws>::<agent>", the compact JSON array of the
// coordinates {"kind","value"} in request order).
[[nodiscard]] hypergraph_core::NodeId finding_id(hypergraph_core::WorkspaceId workspace, std::string_view agent,
                                                 const std::vector<EvidenceCoord>& coords);

// The records of a finding, the node first: its attrs (agent, coordinates,
// explanation, L1, L3 and L4 results, registered now, rule_id or null,
// severity), then a velmora.finding.bound_to_span edge per span, the
// bound_to_claim edge when `claim` is given, and the acknowledged_rule edge
// (to the finding itself, {"registry_resolved":false,"rule_id"}) when the
// request names a rule. One freshly minted creator for all.
[[nodiscard]] RecordDrafts draft_finding(hypergraph_core::WorkspaceId workspace, const RegisterFindingRequest& req,
                                         std::optional<hypergraph_core::NodeId> claim,
                                         const std::vector<hypergraph_core::NodeId>& spans, const L4Result& l4);

// derive_node_id("no_findings_attestation::<ws>::<agent>", the compact JSON
// array of the canonical scope ids sorted by bytes, repeats kept); the
// summary is not part of it.
[[nodiscard]] hypergraph_core::NodeId no_findings_id(hypergraph_core::WorkspaceId workspace, std::string_view agent,
                                                     const std::vector<hypergraph_core::NodeId>& scope);

// The records of an attestation, the node first (scope_summary,
// scope_node_ids as supplied, agent, registered now), then one
// velmora.no_findings_scope edge per scope id, in order. Scope ids need not
// name stored nodes. One freshly minted creator for all.
[[nodiscard]] RecordDrafts draft_no_findings(hypergraph_core::WorkspaceId workspace,
                                             const RegisterNoFindingsRequest& req,
                                             const std::vector<hypergraph_core::NodeId>& scope);

}  // namespace velmora::claims
