// Tools that write the citation library: adding by identifier, ranking for a
// claim (which rewrites side files) and the Zotero sync.
#include "velmora_daemon/mcp/tools/cite_add.hpp"
#include "velmora_daemon/mcp/tools/cite_sync_zotero.hpp"
#include "velmora_daemon/mcp/tools/claim_to_citations.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_ml/bge/bge_embedder.hpp"

namespace velmora::daemon::mcp {

// Servers built for transport tests carry no citation runtime.
ToolOutcome cite_add(const CallContext& ctx, CiteAddArgs args) {
  if (!ctx.server || !ctx.server->cite) return not_implemented(ctx);
  return run_cite_add(*ctx.server->cite, cite_add_settings(), args, ctx.request.stop);
}

ToolOutcome cite_sync_zotero(const CallContext& ctx, CiteSyncZoteroArgs args) {
  if (!ctx.server || !ctx.server->cite) return not_implemented(ctx);
  return run_cite_sync_zotero(ctx.server->library_root, ZoteroSyncSettings{}, args, ctx.request.stop);
}

ToolOutcome claim_to_citations(const CallContext& ctx, ClaimToCitationsArgs args) {
  if (!ctx.server || !ctx.server->cite) return not_implemented(ctx);
  return run_claim_to_citations(ctx.server->cite->library_root, args, [] { return ml::bge::load_embedder(); },
                                ctx.request.stop);
}

}  // namespace velmora::daemon::mcp
