/*
 * Builds the node and edge drafts for a finding or for a no-findings attestation. In both paths
 * the id is computed first, since every edge starts at it, and one creator is minted and shared by
 * the whole set. The wire names, the member order and the separators all feed derive_node_id, so
 * changing them would give later registrations new ids. The registration time and the free-text
 * explanation or summary stay outside the id.
 */
#include "velmora_claims/findings.hpp"

#include <algorithm>
#include <array>

#include "hypergraph_core/construct.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_common/log.hpp"

namespace velmora::claims {

namespace hg = hypergraph_core;

namespace {

// Wire names in declaration order of the enumerators.
constexpr std::array<std::string_view, 3> kSeverityNames = {"critical", "warning", "info"};
// Both coordinate tables are indexed by the enumerator's value with no bounds check, so a new kind
// needs an entry at the same position in each. These names are also hashed into finding ids.
constexpr std::array<std::string_view, 5> kCoordKindNames = {"page", "line", "figure_id", "equation_id", "section_id"};
constexpr std::array<std::string_view, 5> kCoordDebugNames = {"Page", "Line", "FigureId", "EquationId", "SectionId"};

// Read at drafting time, so a repeated registration has the same id but may carry a later time.
std::uint64_t registered_now() { return static_cast<std::uint64_t>(hg::unix_seconds_now()); }

}  // namespace

std::string_view to_string(FindingSeverity s) { return kSeverityNames[static_cast<std::size_t>(s)]; }
std::string_view to_string(EvidenceCoordKind k) { return kCoordKindNames[static_cast<std::size_t>(k)]; }

std::string evidence_coords_debug(const std::vector<EvidenceCoord>& coords) {
  std::string out = "[";
  for (std::size_t i = 0; i < coords.size(); ++i) {
    if (i > 0) out += ", ";
    out += "EvidenceCoord { kind: " + std::string(kCoordDebugNames[static_cast<std::size_t>(coords[i].kind)]) +
           ", value: " + velmora::log::debug_quote(coords[i].value) + " }";
  }
  return out + "]";
}

const nlohmann::json& finding_l1_record() {
  // Built once, on first use, and shared by reference. The content is fixed: drafting attaches it
  // without running the listed checks itself.
  static const nlohmann::json record = {
      {"checks", {"node_ids_resolve", "evidence_coords_resolve", "rule_id_known", "severity_in_enum"}},
      {"passed", true}};
  return record;
}

hg::NodeId finding_id(hg::WorkspaceId workspace, std::string_view agent, const std::vector<EvidenceCoord>& coords) {
  // Written by hand so that the hashed bytes are fixed: one Page coordinate "3" gives
  // [{"kind":"page","value":"3"}], and no coordinates give []. Order counts, so page then line
  // hashes differently from line then page.
  std::string payload = "[";
  for (const auto& c : coords) {
    // A size of 1 means only the opening bracket is there, so the first coordinate gets no comma.
    if (payload.size() > 1) payload += ",";
    // Dumping through JSON escapes quotes and control characters, so a value cannot break out of
    // its string. It must be valid UTF-8, or dump throws.
    payload += "{\"kind\":" + nlohmann::json(to_string(c.kind)).dump() + ",\"value\":" + nlohmann::json(c.value).dump() +
               "}";
  }
  payload += "]";
  return derive_node_id("finding::" + workspace.to_string() + "::" + std::string(agent), payload);
}

RecordDrafts draft_finding(hg::WorkspaceId workspace, const RegisterFindingRequest& req,
                           std::optional<hg::NodeId> claim, const std::vector<hg::NodeId>& spans, const L4Result& l4) {
  // Starts as an array because a default JSON value is null; an empty coordinate list is then
  // stored as [].
  nlohmann::json coords = nlohmann::json::array();
  for (const auto& c : req.evidence_coords) coords.push_back({{"kind", to_string(c.kind)}, {"value", c.value}});
  // Severity, rule, claim and spans do not reach the id: the same agent citing the same
  // coordinates gets the same id whatever those say.
  const hg::NodeId id = finding_id(workspace, req.agent, req.evidence_coords);
  const hg::PrincipalId creator = hg::PrincipalId::mint();

  RecordDrafts drafts;
  drafts.nodes.push_back(NodeDraft{
      .id = id,
      .kind = kind_finding(),
      .attrs = {{"agent", req.agent},
                {"evidence_coords", std::move(coords)},
                {"explanation", req.explanation},
                {"l1_validation", finding_l1_record()},
                {"l3_rule_firings", nlohmann::json::array()},
                {"l3_status", kL3NoRules},
                {"l4_divergent_phrases", l4.divergent_phrases},
                {"l4_status", to_string(l4.status)},
                {"registered_at", registered_now()},
                {"rule_id", req.rule_id ? nlohmann::json(*req.rule_id) : nlohmann::json(nullptr)},
                {"severity", to_string(req.severity)}},
      .creator = creator});
  // A span listed twice yields two drafts; repeats are not removed here.
  for (auto span : spans)
    drafts.edges.push_back(derived_edge(kind_finding_bound_to_span(), id, span, nlohmann::json::object(), creator));
  if (claim)
    drafts.edges.push_back(derived_edge(kind_finding_bound_to_claim(), id, *claim, nlohmann::json::object(), creator));
  // The edge loops from the finding to itself, so the rule is named only in its attributes and
  // needs no node of its own.
  if (req.rule_id)
    drafts.edges.push_back(derived_edge(kind_finding_acknowledged_rule(), id, id,
                                        {{"registry_resolved", false}, {"rule_id", *req.rule_id}}, creator));
  return drafts;
}

hg::NodeId no_findings_id(hg::WorkspaceId workspace, std::string_view agent, const std::vector<hg::NodeId>& scope) {
  std::vector<std::string> sorted;
  sorted.reserve(scope.size());
  for (auto id : scope) sorted.push_back(id.to_string());
  // Sorting makes the id independent of the order in which the scope was given: {b, a} and {a, b}
  // both hash ["a","b"]. Repeats still count, so {a, a} differs from {a}.
  std::ranges::sort(sorted);
  return derive_node_id("no_findings_attestation::" + workspace.to_string() + "::" + std::string(agent),
                        nlohmann::json(sorted).dump());
}

RecordDrafts draft_no_findings(hg::WorkspaceId workspace, const RegisterNoFindingsRequest& req,
                               const std::vector<hg::NodeId>& scope) {
  const hg::NodeId id = no_findings_id(workspace, req.agent, scope);
  const hg::PrincipalId creator = hg::PrincipalId::mint();
  RecordDrafts drafts;
  drafts.nodes.push_back(NodeDraft{.id = id,
                                   .kind = static_kind(kKindNoFindingsAttestation),
                                   .attrs = {{"scope_summary", req.scope_summary},
                                             {"scope_node_ids", req.scope_node_ids},
                                             {"agent", req.agent},
                                             {"registered_at", registered_now()}},
                                   .creator = creator});
  const hg::SchemaKind scope_kind = static_kind(kKindNoFindingsScope);
  // Edges follow the given order, not the sorted one used for the id.
  for (auto target : scope)
    drafts.edges.push_back(derived_edge(scope_kind, id, target, nlohmann::json::object(), creator));
  return drafts;
}

}  // namespace velmora::claims
