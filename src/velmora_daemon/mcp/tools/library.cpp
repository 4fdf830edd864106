// Library reading, OCR, citation search and status tools; the work lives in
// library_*.cpp.
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/library.hpp"

namespace velmora::daemon::mcp {

ToolOutcome velmora_library_list(const CallContext& ctx, LibraryListArgs args) {
  return run_library_list(ctx.server->library_root, args);
}

ToolOutcome velmora_library_get_entry(const CallContext& ctx, LibraryGetEntryArgs args) {
  return run_library_get_entry(ctx.server->library_root, args);
}

ToolOutcome velmora_library_ocr_blocks(const CallContext& ctx, LibraryOcrBlocksArgs args) {
  return run_library_ocr_blocks(ctx.server->library_root, args);
}

ToolOutcome cite_search(const CallContext& ctx, CiteSearchArgs args) {
  return run_cite_search(ctx.server->library_root, args);
}

ToolOutcome cite_status(const CallContext& ctx, EmptyArgs) { return run_cite_status(ctx.server->library_root); }

}  // namespace velmora::daemon::mcp
