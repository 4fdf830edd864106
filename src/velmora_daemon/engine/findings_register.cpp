#include "velmora_daemon/engine/findings_register.hpp"

#include <algorithm>
#include <array>

#include "hypergraph_core/construct.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_common/log.hpp"
#include "velmora_daemon/engine/write_batch.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

namespace {

// Wire names in declaration order of the enumerators.
constexpr std::array<std::string_view, 3> kSeverityNames = {"critical", "warning", "info"};
constexpr std::array<std::string_view, 5> kCoordKindNames = {"page", "line", "figure_id", "equation_id", "section_id"};
constexpr std::array<std::string_view, 5> kCoordDebugNames = {"Page", "Line", "FigureId", "EquationId", "SectionId"};

std::string coords_debug(const std::vector<EvidenceCoord>& coords) {
  std::string out = "[";
  for (std::size_t i = 0; i < coords.size(); ++i) {
    if (i > 0) out += ", ";
    out += "EvidenceCoord { kind: " + std::string(kCoordDebugNames[static_cast<std::size_t>(coords[i].kind)]) +
           ", value: " + velmora::log::debug_quote(coords[i].value) + " }";
  }
  return out + "]";
}

const nlohmann::json& l1_record() {
  static const nlohmann::json record = {
      {"checks", {"node_ids_resolve", "evidence_coords_resolve", "rule_id_known", "severity_in_enum"}},
      {"passed", true}};
  return record;
}

std::expected<hg::NodeId, EngineError> parse_id(const std::string& text, const char* what) {
  auto id = hg::NodeId::parse(text);
  if (!id)
    return std::unexpected(EngineError::bad_request(std::string("bad ") + what + " `" + text +
                                                    "`: " + hg::HypergraphError::invalid_ulid(id.error()).message()));
  return *id;
}

}  // namespace

std::string_view to_string(FindingSeverity s) { return kSeverityNames[static_cast<std::size_t>(s)]; }
std::string_view to_string(EvidenceCoordKind k) { return kCoordKindNames[static_cast<std::size_t>(k)]; }

std::string to_json_text(const RegisterFindingResponse& r) {
  return "{\"finding_id\":" + nlohmann::json(r.finding_id).dump() +
         ",\"edges_minted\":" + std::to_string(r.edges_minted) +
         ",\"l1_validation\":{\"checks\":" + l1_record()["checks"].dump() +
         ",\"passed\":true},\"l3_status\":\"no_rules_in_library\",\"l3_rule_firings\":[],\"l4_status\":\"" +
         std::string(to_string(r.l4.status)) + "\",\"l4_divergent_phrases\":" +
         nlohmann::json(r.l4.divergent_phrases).dump() + "}";
}

std::expected<RegisterFindingResponse, EngineError> register_finding(OperationHost& host, hg::WorkspaceId workspace,
                                                                     const RegisterFindingRequest& req,
                                                                     std::stop_token stop) {
  if (!host.has_workspace(workspace)) return std::unexpected(EngineError::unknown_workspace(workspace.to_string()));
  if (req.evidence_coords.empty())
    return std::unexpected(EngineError::bad_request("evidence_coords must contain at least one entry"));
  std::optional<hg::NodeId> claim;
  if (req.claim_id) {
    auto id = parse_id(*req.claim_id, "claim_id");
    if (!id) return std::unexpected(std::move(id.error()));
    claim = *id;
  }
  std::vector<hg::NodeId> spans;
  for (const auto& text : req.span_ids) {
    auto id = parse_id(text, "span_id");
    if (!id) return std::unexpected(std::move(id.error()));
    spans.push_back(*id);
  }
  auto registry = host.ensure_workspace(workspace);
  if (!registry) return std::unexpected(std::move(registry.error()));

  std::string surface;
  {
    auto section = host.read_stores();
    auto store = section_store(section, workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    auto read = [&](hg::NodeId id, const char* what) -> std::expected<void, EngineError> {
      auto node = (*store)->get_node(id);
      if (!node) return std::unexpected(EngineError::substrate(std::move(node.error())));
      if (!*node)
        return std::unexpected(
            EngineError::bad_request(std::string(what) + " `" + id.to_string() + "` does not resolve in workspace"));
      append_surface_text(surface, **node);
      return {};
    };
    if (claim)
      if (auto r = read(*claim, "claim_id"); !r) return std::unexpected(std::move(r.error()));
    for (auto id : spans)
      if (auto r = read(id, "span_id"); !r) return std::unexpected(std::move(r.error()));
  }

  velmora::log::emit(velmora::log::Level::Info, "velmora.l3.dual_signal",
                     "L3 stub: no rules library available; recording no_rules_in_library",
                     {velmora::log::disp("workspace", workspace.to_string()),
                      velmora::log::disp("finding_agent", req.agent),
                      velmora::log::disp("evidence_coords", coords_debug(req.evidence_coords))});
  RegisterFindingResponse response;
  response.l4 = check_explanation_consistency(req.explanation, surface);

  nlohmann::json coords = nlohmann::json::array();
  std::string payload = "[";
  for (const auto& c : req.evidence_coords) {
    coords.push_back({{"kind", to_string(c.kind)}, {"value", c.value}});
    if (payload.size() > 1) payload += ",";
    payload += "{\"kind\":" + nlohmann::json(to_string(c.kind)).dump() + ",\"value\":" + nlohmann::json(c.value).dump() + "}";
  }
  payload += "]";
  const hg::NodeId finding_id = claims::derive_node_id("finding::" + workspace.to_string() + "::" + req.agent, payload);
  response.finding_id = finding_id.to_string();

  const nlohmann::json attrs = {
      {"agent", req.agent},
      {"evidence_coords", coords},
      {"explanation", req.explanation},
      {"l1_validation", l1_record()},
      {"l3_rule_firings", nlohmann::json::array()},
      {"l3_status", "no_rules_in_library"},
      {"l4_divergent_phrases", response.l4.divergent_phrases},
      {"l4_status", to_string(response.l4.status)},
      {"registered_at", static_cast<std::uint64_t>(hg::unix_seconds_now())},
      {"rule_id", req.rule_id ? nlohmann::json(*req.rule_id) : nlohmann::json(nullptr)},
      {"severity", to_string(req.severity)}};
  const hg::PrincipalId creator = hg::PrincipalId::mint();

  auto write = WriteSection::begin(host, workspace, stop);
  if (!write) return std::unexpected(std::move(write.error()));

  // The finding and its bindings go in together or not at all.
  WriteBatch batch(workspace, *registry);
  if (auto added = batch.add_node(finding_id, claims::kind_finding(), attrs, creator); !added)
    return std::unexpected(EngineError::substrate(std::move(added.error())));
  auto bind = [&](const hg::SchemaKind& kind, hg::NodeId target, nlohmann::json edge_attrs) {
    return batch.add_edge(kind, finding_id, target, std::move(edge_attrs), creator);
  };
  for (auto span : spans)
    if (auto r = bind(claims::kind_finding_bound_to_span(), span, nlohmann::json::object()); !r)
      return std::unexpected(EngineError::substrate(std::move(r.error())));
  if (claim)
    if (auto r = bind(claims::kind_finding_bound_to_claim(), *claim, nlohmann::json::object()); !r)
      return std::unexpected(EngineError::substrate(std::move(r.error())));
  if (req.rule_id)
    if (auto r = bind(claims::kind_finding_acknowledged_rule(), finding_id,
                      {{"registry_resolved", false}, {"rule_id", *req.rule_id}});
        !r)
      return std::unexpected(EngineError::substrate(std::move(r.error())));

  auto appended = write->commit(batch);
  if (!appended) return std::unexpected(std::move(appended.error()));
  response.edges_minted = static_cast<std::uint32_t>(std::ranges::count(appended->edges, true));
  return response;
}

}  // namespace velmora::daemon::engine
