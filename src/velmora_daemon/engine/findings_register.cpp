/*
 * Registers a finding with its links to a claim and spans. The request is checked first, then the
 * stored nodes are read to build one surface text, the explanation is compared with that text, and
 * the outcome goes into both the drafted records and the response. The read lock is released
 * before the comparison, and the write lock is taken only once the drafts are complete.
 */
#include "velmora_daemon/engine/findings_register.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_common/log.hpp"
#include "velmora_daemon/engine/write_batch.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

namespace {

// `what` names the request field in the message, so one helper serves both claim_id and span_id.
std::expected<hg::NodeId, EngineError> parse_id(const std::string& text, const char* what) {
  auto id = hg::NodeId::parse(text);
  if (!id)
    return std::unexpected(EngineError::bad_request(std::string("bad ") + what + " `" + text +
                                                    "`: " + hg::HypergraphError::invalid_ulid(id.error()).message()));
  return *id;
}

}  // namespace

void write_json(common::JsonOut& out, const RegisterFindingResponse& r) {
  out.begin_object().key("finding_id").str(r.finding_id).key("edges_minted").uint(r.edges_minted);
  // The L1 and L3 fields take nothing from r: they come from the claims model and fixed values,
  // while the L4 fields below vary with the finding.
  out.key("l1_validation").begin_object().key("checks").value(claims::finding_l1_record()["checks"]);
  out.key("passed").boolean(true).end_object();
  out.key("l3_status").str(claims::kL3NoRules).key("l3_rule_firings").begin_array().end_array();
  out.key("l4_status").str(to_string(r.l4.status)).key("l4_divergent_phrases").str_array(r.l4.divergent_phrases);
  out.end_object();
}

std::expected<RegisterFindingResponse, EngineError> register_finding(OperationHost& host, hg::WorkspaceId workspace,
                                                                     const claims::RegisterFindingRequest& req,
                                                                     std::stop_token stop) {
  // Asked before the request's own checks, so an unknown workspace is reported ahead of missing
  // coordinates or a bad id. The registry is fetched after them.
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

  // Declared outside the block because it is used after the read lock is gone. The block must
  // close before WriteSection::begin: asking for the exclusive lock while this call still held the
  // shared one could never succeed.
  std::string surface;
  {
    auto section = host.read_stores();
    auto store = section_store(section, workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    // Checks that a node exists and adds its text to surface in the same lookup. The order of
    // calls sets the order of the text: the claim first, then the spans as listed. A missing node
    // is a bad request naming the field.
    auto read = [&](hg::NodeId id, const char* what) -> std::expected<void, EngineError> {
      auto node = (*store)->get_node(id);
      if (!node) return std::unexpected(EngineError::substrate(std::move(node.error())));
      if (!*node)
        return std::unexpected(
            EngineError::bad_request(std::string(what) + " `" + id.to_string() + "` does not resolve in workspace"));
      claims::append_surface_text(surface, **node);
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
                      velmora::log::disp("evidence_coords", claims::evidence_coords_debug(req.evidence_coords))});
  RegisterFindingResponse response;
  // Must precede the draft, which takes the L4 result as input. No L4 status ends the call:
  // divergent phrases are reported and the finding is still registered. Without a claim or spans,
  // surface is empty here.
  response.l4 = claims::check_explanation_consistency(req.explanation, surface);
  claims::RecordDrafts drafts = claims::draft_finding(workspace, req, claim, spans, response.l4);
  // Relies on the finding being the first drafted node, and must be read before the drafts are
  // moved into the commit.
  response.finding_id = drafts.nodes.front().id.to_string();

  auto write = WriteSection::begin(host, workspace, stop);
  if (!write) return std::unexpected(std::move(write.error()));

  // The finding and its bindings go in together or not at all.
  auto appended = write->commit(*registry, std::move(drafts));
  if (!appended) return std::unexpected(std::move(appended.error()));
  // Counts the edges flagged as newly stored, so a repeat that adds one missing edge answers 1.
  response.edges_minted = static_cast<std::uint32_t>(std::ranges::count(appended->edges, true));
  return response;
}

}  // namespace velmora::daemon::engine
