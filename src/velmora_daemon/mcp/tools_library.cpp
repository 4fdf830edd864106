// Library reading, OCR, citation search and status tools; not built yet.
#include "velmora_daemon/mcp/handlers.hpp"

namespace velmora::daemon::mcp {

ToolOutcome velmora_library_list(const CallContext& ctx, LibraryListArgs) { return not_implemented(ctx); }
ToolOutcome velmora_library_get_entry(const CallContext& ctx, LibraryGetEntryArgs) { return not_implemented(ctx); }
ToolOutcome velmora_library_ocr_blocks(const CallContext& ctx, LibraryOcrBlocksArgs) { return not_implemented(ctx); }
ToolOutcome cite_search(const CallContext& ctx, CiteSearchArgs) { return not_implemented(ctx); }
ToolOutcome cite_status(const CallContext& ctx, EmptyArgs) { return not_implemented(ctx); }

}  // namespace velmora::daemon::mcp
