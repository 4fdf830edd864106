#include "velmora_daemon/engine/claims_commit.hpp"

#include <nlohmann/json.hpp>

#include "hypergraph_core/construct.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_claims/resolve.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

std::string to_json_text(const CommitClaimResult& r) {
  nlohmann::json id = r.claim_id;
  return "{\"claim_id\":" + id.dump() + ",\"edges_added\":" + std::to_string(r.edges_added) + "}";
}

namespace {

std::expected<hg::Edge, EngineError> build_edge(const hg::KindRegistry& registry, hg::WorkspaceId workspace,
                                                const hg::SchemaKind& kind, hg::NodeId source, hg::NodeId target,
                                                nlohmann::json attrs) {
  auto edge = hg::edge_new(hg::NewEdge{.id = claims::derive_edge_id(source, kind.str(), target),
                                       .workspace_id = workspace,
                                       .kind = kind,
                                       .schema_version = kOperationSchemaVersion,
                                       .source = source,
                                       .targets = {target},
                                       .attrs = std::move(attrs),
                                       .created_at = std::nullopt,
                                       .created_by = hg::PrincipalId::mint()},
                           registry);
  if (!edge) return std::unexpected(EngineError::substrate(std::move(edge.error())));
  return std::move(*edge);
}

}  // namespace

std::expected<CommitClaimResult, EngineError> commit_claim(OperationHost& host, hg::WorkspaceId workspace,
                                                           hg::NodeId claim,
                                                           const std::vector<claims::EvidenceRef>& evidence,
                                                           std::stop_token stop) {
  auto registry = check_workspace(host, workspace);
  if (!registry) return std::unexpected(std::move(registry.error()));

  auto section = host.write_stores();
  auto store = writing_store(section, workspace, stop);
  if (!store) return std::unexpected(std::move(store.error()));

  const std::string claim_text = claim.to_string();
  auto stored = (*store)->get_node(claim);
  if (!stored) return std::unexpected(EngineError::substrate(std::move(stored.error())));
  if (!*stored) return std::unexpected(EngineError::unknown_document(claim_text));

  // Every reference resolves and every record builds before the one write,
  // so a reference that does not resolve stores nothing.
  std::vector<hg::Node> nodes;
  std::vector<hg::Edge> edges;
  edges.reserve(evidence.size() + 1);
  const hg::SchemaKind evidenced_by = claims::static_kind(claims::kKindClaimEvidencedBy);
  for (const auto& ref : evidence) {
    auto target = claims::resolve_evidence(ref, **store, workspace);
    if (!target) return std::unexpected(EngineError::claims(std::move(target.error())));
    if (target->record) nodes.push_back(std::move(*target->record));
    auto edge =
        build_edge(**registry, workspace, evidenced_by, claim, target->id, {{"role", "supports"}, {"manual", true}});
    if (!edge) return std::unexpected(std::move(edge.error()));
    edges.push_back(std::move(*edge));
  }

  const nlohmann::json anchor_attrs = {{"claim_id", claim_text}};
  auto anchor = hg::node_new(
      hg::NewNode{.id = claims::derive_node_id("verification_anchor::" + claim_text, anchor_attrs.dump()),
                  .workspace_id = workspace,
                  .kind = claims::kind_claim_verification_anchor(),
                  .schema_version = kOperationSchemaVersion,
                  .attrs = anchor_attrs,
                  .i18n = {},
                  .created_at = std::nullopt,
                  .created_by = hg::PrincipalId::mint()},
      **registry);
  if (!anchor) return std::unexpected(EngineError::substrate(std::move(anchor.error())));
  auto verification = build_edge(**registry, workspace, claims::static_kind(claims::kKindClaimVerification), claim,
                                 anchor->id, {{"verified_at", "now"}});
  if (!verification) return std::unexpected(std::move(verification.error()));
  edges.push_back(std::move(*verification));
  nodes.push_back(std::move(*anchor));

  if (auto appended = (*store)->append_records(nodes, edges); !appended)
    return std::unexpected(EngineError::substrate(std::move(appended.error())));
  // The anchor's kind gives no unit, so this indexes nothing; it runs after
  // the records are stored like every write's sync.
  if (auto synced = host.sync_node(workspace, nodes.back()); !synced) return std::unexpected(std::move(synced.error()));

  // Stored now or before, every edge is bound.
  CommitClaimResult result{.claim_id = claim_text, .edges_added = static_cast<std::uint32_t>(edges.size())};
  return result;
}

}  // namespace velmora::daemon::engine
