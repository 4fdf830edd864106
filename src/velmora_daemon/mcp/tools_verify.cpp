// Claim verification through the outside verifier; not built yet.
#include "velmora_daemon/mcp/handlers.hpp"

namespace velmora::daemon::mcp {

ToolOutcome velmora_claim_verify(const CallContext& ctx, ClaimVerifyArgs) { return not_implemented(ctx); }

}  // namespace velmora::daemon::mcp
