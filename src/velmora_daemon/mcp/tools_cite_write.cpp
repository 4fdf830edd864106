// Tools that write the citation library: adding by identifier, ranking for a
// claim (which rewrites side files) and the Zotero sync; not built yet.
#include "velmora_daemon/mcp/handlers.hpp"

namespace velmora::daemon::mcp {

ToolOutcome cite_add(const CallContext& ctx, CiteAddArgs) { return not_implemented(ctx); }
ToolOutcome cite_sync_zotero(const CallContext& ctx, CiteSyncZoteroArgs) { return not_implemented(ctx); }
ToolOutcome claim_to_citations(const CallContext& ctx, ClaimToCitationsArgs) { return not_implemented(ctx); }

}  // namespace velmora::daemon::mcp
