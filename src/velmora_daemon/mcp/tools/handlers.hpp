#pragma once
// The handler of each tool, one function per tool, grouped by file in this
// folder:
//   library.cpp          library reading, OCR, citation search and status
//   cite_write.cpp       cite_add, claim_to_citations, cite_sync_zotero
//   claims.cpp           claim authoring, commit, provenance and findings
//   evidence.cpp         evidence retrieval and faithfulness scoring
//   verify.cpp           claim verification
//   code.cpp             code-index and retrieval-index tools
//   compose.cpp          the composer
//   feedback_update.cpp  feedback and update status
// catalogue.cpp pairs each with its name, description and argument record.
// Each is an adapter: it receives its decoded record (the route has already
// answered arguments that make none; several records are the operation's own
// request), calls one component or engine operation with it and with
// ctx.server (the library root, the bound workspace, the engine through
// engine_host, the citation runtime), maps its failure once (tool_errors.hpp)
// and hands what it answered to json_tool_result, which writes it through its
// write_json overload.
#include "hypergraph_core/ids.hpp"
#include "velmora_daemon/engine/engine_host.hpp"
#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/tool_result.hpp"

namespace velmora::daemon::mcp {

// The workspace the server is bound to, as the engine names it.
[[nodiscard]] inline hypergraph_core::WorkspaceId bound_workspace(const CallContext& ctx) {
  return hypergraph_core::WorkspaceId::from_u128(ctx.server->workspace_id.value);
}

// The one way a tool reaches the engine: its host, over which the engine's
// operations run and through which its index, embedder and scorer are had.
[[nodiscard]] inline engine::EngineHost engine_host(const CallContext& ctx) {
  return engine::EngineHost(ctx.server->engine);
}

ToolOutcome velmora_library_list(const CallContext& ctx, LibraryListArgs args);
ToolOutcome velmora_library_get_entry(const CallContext& ctx, LibraryGetEntryArgs args);
ToolOutcome velmora_library_ocr_blocks(const CallContext& ctx, LibraryOcrBlocksArgs args);
ToolOutcome cite_add(const CallContext& ctx, CiteAddArgs args);
ToolOutcome cite_search(const CallContext& ctx, CiteSearchArgs args);
ToolOutcome cite_status(const CallContext& ctx, EmptyArgs args);
ToolOutcome cite_sync_zotero(const CallContext& ctx, CiteSyncZoteroArgs args);
ToolOutcome claim_to_citations(const CallContext& ctx, ClaimToCitationsArgs args);

ToolOutcome velmora_retrieve(const CallContext& ctx, RetrieveArgs args);
ToolOutcome velmora_get_provenance(const CallContext& ctx, GetProvenanceArgs args);
ToolOutcome velmora_author_claim(const CallContext& ctx, AuthorClaimArgs args);
ToolOutcome velmora_commit_claim(const CallContext& ctx, CommitClaimArgs args);
ToolOutcome velmora_score_faithfulness(const CallContext& ctx, ScoreFaithfulnessArgs args);
ToolOutcome velmora_register_finding(const CallContext& ctx, RegisterFindingArgs args);
ToolOutcome velmora_register_no_findings(const CallContext& ctx, RegisterNoFindingsArgs args);
ToolOutcome velmora_claim_verify(const CallContext& ctx, ClaimVerifyArgs args);

ToolOutcome velmora_rust_find_symbol(const CallContext& ctx, RustFindSymbolArgs args);
ToolOutcome velmora_rust_find_impls(const CallContext& ctx, RustFindImplsArgs args);
ToolOutcome velmora_rust_find_references(const CallContext& ctx, RustFindReferencesArgs args);
ToolOutcome velmora_rust_cites(const CallContext& ctx, RustCitesArgs args);
ToolOutcome velmora_rust_semantic_search(const CallContext& ctx, RustSemanticSearchArgs args);
ToolOutcome velmora_rag_query(const CallContext& ctx, RagQueryArgs args);
ToolOutcome velmora_code_find_symbol(const CallContext& ctx, CodeFindSymbolArgs args);
ToolOutcome velmora_code_search(const CallContext& ctx, CodeSearchArgs args);
ToolOutcome velmora_rust_list_crates(const CallContext& ctx, RustListCratesArgs args);
ToolOutcome velmora_rust_stats(const CallContext& ctx, RustStatsArgs args);

ToolOutcome velmora_compose(const CallContext& ctx, ComposeArgs args);

ToolOutcome report_feedback(const CallContext& ctx, ReportFeedbackArgs args);
ToolOutcome update_status(const CallContext& ctx, EmptyArgs args);

}  // namespace velmora::daemon::mcp
