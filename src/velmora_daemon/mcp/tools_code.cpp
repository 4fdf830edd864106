// Code-index and retrieval-index tools; their subsystems are not built yet.
#include "velmora_daemon/mcp/handlers.hpp"

namespace velmora::daemon::mcp {

ToolOutcome velmora_rust_find_symbol(const CallContext& ctx, RustFindSymbolArgs) { return not_implemented(ctx); }
ToolOutcome velmora_rust_find_impls(const CallContext& ctx, RustFindImplsArgs) { return not_implemented(ctx); }
ToolOutcome velmora_rust_find_references(const CallContext& ctx, RustFindReferencesArgs) { return not_implemented(ctx); }
ToolOutcome velmora_rust_cites(const CallContext& ctx, RustCitesArgs) { return not_implemented(ctx); }
ToolOutcome velmora_rust_semantic_search(const CallContext& ctx, RustSemanticSearchArgs) { return not_implemented(ctx); }
ToolOutcome velmora_rag_query(const CallContext& ctx, RagQueryArgs) { return not_implemented(ctx); }
ToolOutcome velmora_code_find_symbol(const CallContext& ctx, CodeFindSymbolArgs) { return not_implemented(ctx); }
ToolOutcome velmora_code_search(const CallContext& ctx, CodeSearchArgs) { return not_implemented(ctx); }
ToolOutcome velmora_rust_list_crates(const CallContext& ctx, RustListCratesArgs) { return not_implemented(ctx); }
ToolOutcome velmora_rust_stats(const CallContext& ctx, RustStatsArgs) { return not_implemented(ctx); }

}  // namespace velmora::daemon::mcp
