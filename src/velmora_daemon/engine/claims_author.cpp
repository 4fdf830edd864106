#include "velmora_daemon/engine/claims_author.hpp"

#include <vector>

#include "hypergraph_core/canonical_json.hpp"
#include "hypergraph_core/construct.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_claims/resolve.hpp"
#include "velmora_common/blake3.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_daemon/engine/claims_principal.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;
using claims::ClaimsError;

bool is_blank_claim_text(std::string_view text) { return common::trim_white_space(text).empty(); }

nlohmann::json claim_attrs(const ClaimCreateRequest& req, hg::PrincipalId speaker) {
  nlohmann::json attrs = nlohmann::json::object();
  attrs["text"] = req.text;
  attrs["speaker"] = speaker.to_string();
  attrs["provenance"] = std::string(to_string(req.provenance));
  attrs["verified"] = req.verified;
  attrs["lang"] = req.lang;
  attrs["source_doc"] = req.source_doc ? nlohmann::json(*req.source_doc) : nlohmann::json(nullptr);
  return attrs;
}

hg::NodeId claim_node_id(hg::WorkspaceId workspace, const ClaimCreateRequest& req, hg::PrincipalId speaker,
                         const nlohmann::json& attrs) {
  const std::string discriminator = req.source_doc ? *req.source_doc : speaker.to_string();
  const std::string key =
      workspace.to_string() + "::claim::" + discriminator + "::" + common::blake3_hex(req.text);
  return claims::derive_node_id(key, hg::canonical_json(attrs));
}

std::expected<hg::NodeId, EngineError> author_claim(OperationHost& host, hg::WorkspaceId workspace,
                                                    const ClaimCreateRequest& req, std::stop_token stop) {
  auto registry = check_workspace(host, workspace);
  if (!registry) return std::unexpected(std::move(registry.error()));

  hg::PrincipalId speaker = hg::PrincipalId::mint();
  if (req.speaker_label) {
    // Before the kind check and the exclusive section, so a new label's row
    // stays when the call fails later; the read section only keeps the store
    // in place while its connection does the label's SQL.
    auto labels = host.read_stores();
    auto store = section_store(labels, workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    auto labelled = principal_for_label(**store, *req.speaker_label);
    if (!labelled) return std::unexpected(EngineError::claims(std::move(labelled.error())));
    speaker = *labelled;
  }

  auto kind = hg::SchemaKind::make(req.kind);
  if (!kind) return std::unexpected(EngineError::bad_request("kind: " + kind.error().message()));

  auto section = host.write_stores();
  // Resolving a Lean reference may append its evidence node, so the last
  // point to stop comes before any reference is resolved.
  auto store = writing_store(section, workspace, stop);
  if (!store) return std::unexpected(std::move(store.error()));

  if (is_blank_claim_text(req.text))
    return std::unexpected(EngineError::claims(ClaimsError::invalid_shape("text is empty")));

  const nlohmann::json attrs = claim_attrs(req, speaker);
  const hg::NodeId claim_id = claim_node_id(workspace, req, speaker, attrs);
  auto node = hg::node_new(hg::NewNode{.id = claim_id,
                                       .workspace_id = workspace,
                                       .kind = *kind,
                                       .schema_version = kOperationSchemaVersion,
                                       .attrs = attrs,
                                       .i18n = {},
                                       .created_at = std::nullopt,
                                       .created_by = speaker},
                           **registry);
  if (!node) return std::unexpected(EngineError::claims(ClaimsError::substrate(std::move(node.error()))));

  // Everything resolves and builds before the one write, so a bad
  // reference leaves no partial claim behind.
  const hg::SchemaKind edge_kind = claims::static_kind(claims::kKindClaimEvidencedBy);
  std::vector<hg::Node> nodes = {std::move(*node)};
  std::vector<hg::Edge> edges;
  edges.reserve(req.evidence.size());
  for (const auto& ref : req.evidence) {
    auto target = claims::resolve_evidence(ref, **store, workspace);
    if (!target) return std::unexpected(EngineError::claims(std::move(target.error())));
    if (target->record) nodes.push_back(std::move(*target->record));
    auto edge = hg::edge_new(hg::NewEdge{.id = claims::derive_edge_id(claim_id, edge_kind.str(), target->id),
                                         .workspace_id = workspace,
                                         .kind = edge_kind,
                                         .schema_version = kOperationSchemaVersion,
                                         .source = claim_id,
                                         .targets = {target->id},
                                         .attrs = {{"role", "supports"}, {"manual", true}},
                                         .created_at = std::nullopt,
                                         .created_by = speaker},
                             **registry);
    if (!edge) return std::unexpected(EngineError::claims(ClaimsError::substrate(std::move(edge.error()))));
    edges.push_back(std::move(*edge));
  }

  // The claim and its evidence go in together, before the index sync: a sync
  // that fails (the worker gone or past its deadline) leaves a whole claim,
  // which the next start indexes.
  if (auto appended = (*store)->append_records(nodes, edges); !appended)
    return std::unexpected(EngineError::substrate(std::move(appended.error())));
  if (auto synced = host.sync_node(workspace, nodes.front()); !synced)
    return std::unexpected(std::move(synced.error()));
  return claim_id;
}

}  // namespace velmora::daemon::engine
