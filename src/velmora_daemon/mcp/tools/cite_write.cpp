// Tools that write the citation library: adding by identifier, ranking for a
// claim (which rewrites side files) and the Zotero sync.
#include "velmora_daemon/mcp/tools/cite_add.hpp"
#include "velmora_daemon/mcp/tools/cite_sync_zotero.hpp"
#include "velmora_daemon/mcp/tools/claim_to_citations.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_ml/bge/bge_embedder.hpp"

namespace velmora::daemon::mcp {

ToolOutcome cite_add(const CallContext& ctx, CiteAddArgs args) {
  return run_cite_add(*ctx.server->cite, cite_add_settings(), args, ctx.request.stop);
}

ToolOutcome cite_sync_zotero(const CallContext& ctx, CiteSyncZoteroArgs args) {
  return run_cite_sync_zotero(ctx.server->library_root, ZoteroSyncSettings{}, args, ctx.request.stop);
}

ToolOutcome claim_to_citations(const CallContext& ctx, ClaimToCitationsArgs args) {
  return run_claim_to_citations(ctx.server->library_root, args, [] { return ml::bge::load_embedder(); },
                                ctx.request.stop);
}

}  // namespace velmora::daemon::mcp
