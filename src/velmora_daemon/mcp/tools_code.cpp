// Code and retrieval-index tools not built yet; the others live in code_tools.cpp.
#include "velmora_daemon/mcp/handlers.hpp"

namespace velmora::daemon::mcp {

ToolOutcome velmora_rust_semantic_search(const CallContext& ctx, RustSemanticSearchArgs) { return not_implemented(ctx); }
ToolOutcome velmora_rag_query(const CallContext& ctx, RagQueryArgs) { return not_implemented(ctx); }
ToolOutcome velmora_code_find_symbol(const CallContext& ctx, CodeFindSymbolArgs) { return not_implemented(ctx); }
ToolOutcome velmora_code_search(const CallContext& ctx, CodeSearchArgs) { return not_implemented(ctx); }

}  // namespace velmora::daemon::mcp
