// The tools that write the citation library: adding by identifier, ranking
// for a claim (which rewrites side files) and the Zotero sync. The work
// lives in velmora_cite; each tool builds its request, calls it once and
// maps its failure.
#include <cmath>

#include <nlohmann/json.hpp>

#include "velmora_cite/add_citation.hpp"
#include "velmora_cite/citation_ranking.hpp"
#include "velmora_cite/zotero_sync.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"
#include "velmora_ml/bge/bge_embedder.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;


ToolOutcome cite_add(const CallContext& ctx, CiteAddArgs args) {
  auto added =
      cite::add_citation(*ctx.server->cite, cite::add_citation_settings(), args.id_type, args.id, ctx.request.stop);
  if (!added) return std::unexpected(add_citation_error_to_mcp(added.error()));
  const std::string_view status = added->audit_status ? cite::to_string(*added->audit_status) : "existing";
  return json_tool_result(json{{"audit_status", status}, {"key", added->key}, {"pdf_acquired", added->pdf_acquired}});
}

ToolOutcome cite_sync_zotero(const CallContext& ctx, CiteSyncZoteroArgs args) {
  auto report = cite::sync_zotero(ctx.server->library_root, args.direction.value_or(cite::ZoteroSyncDirection::Pull), cite::kZoteroDefaultBaseUrl,
                                  ctx.request.stop);
  if (!report) return std::unexpected(zotero_sync_error_to_mcp(report.error()));
  return json_tool_result(json{{"conflicts", report->conflicts},
                           {"pulled", report->pulled},
                           {"pushed", report->pushed},
                           {"version", report->version}});
}

// Rows {citekey, explained_by, model_version, score, supporting_span}, the
// score a 32-bit float widened (null when not finite).
ToolOutcome claim_to_citations(const CallContext& ctx, ClaimToCitationsArgs args) {
  cite::CitationRequest request{std::move(args.claim_text), std::nullopt, args.k};
  if (args.project) request.project = std::filesystem::path(*args.project);
  auto ranking = cite::rank_citations(ctx.server->library_root, request, [] { return ml::bge::load_embedder(); },
                                      ctx.request.stop);
  if (!ranking) return std::unexpected(rank_citations_error_to_mcp(ranking.error()));
  json rows = json::array();
  for (const auto& m : ranking->matches) {
    rows.push_back({{"citekey", m.citekey},
                    {"explained_by", json::array({"embedding_similarity"})},
                    {"model_version", ranking->model},
                    {"score", std::isfinite(m.score) ? json(static_cast<double>(m.score)) : json()},
                    {"supporting_span", m.title}});
  }
  return json_tool_result(rows);
}

}  // namespace velmora::daemon::mcp
