// Evidence retrieval and faithfulness scoring; not built yet.
#include "velmora_daemon/mcp/handlers.hpp"

namespace velmora::daemon::mcp {

ToolOutcome velmora_retrieve(const CallContext& ctx, RetrieveArgs) { return not_implemented(ctx); }
ToolOutcome velmora_score_faithfulness(const CallContext& ctx, ScoreFaithfulnessArgs) { return not_implemented(ctx); }

}  // namespace velmora::daemon::mcp
