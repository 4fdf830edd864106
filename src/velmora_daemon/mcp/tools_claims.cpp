// Claim, evidence, finding and retrieval tools; the engine is not built yet.
#include "velmora_daemon/mcp/handlers.hpp"

namespace velmora::daemon::mcp {

// Answers the calls for claims, evidence, findings and retrieval with an error instead of a
// result. Each handler leaves its parsed arguments unnamed and unread and passes only the call
// context to not_implemented, which builds the error outcome. No state is read or changed, so
// repeating a call gives the same answer.
ToolOutcome velmora_retrieve(const CallContext& ctx, RetrieveArgs) { return not_implemented(ctx); }
ToolOutcome velmora_get_provenance(const CallContext& ctx, GetProvenanceArgs) { return not_implemented(ctx); }
ToolOutcome velmora_author_claim(const CallContext& ctx, AuthorClaimArgs) { return not_implemented(ctx); }
ToolOutcome velmora_commit_claim(const CallContext& ctx, CommitClaimArgs) { return not_implemented(ctx); }
ToolOutcome velmora_score_faithfulness(const CallContext& ctx, ScoreFaithfulnessArgs) { return not_implemented(ctx); }
ToolOutcome velmora_register_finding(const CallContext& ctx, RegisterFindingArgs) { return not_implemented(ctx); }
ToolOutcome velmora_register_no_findings(const CallContext& ctx, RegisterNoFindingsArgs) { return not_implemented(ctx); }
ToolOutcome velmora_claim_verify(const CallContext& ctx, ClaimVerifyArgs) { return not_implemented(ctx); }

}  // namespace velmora::daemon::mcp
