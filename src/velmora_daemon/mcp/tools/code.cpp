// Code-index and retrieval-index tools: the rust_* tools query the code
// index of the workspace root they are given, velmora_code_find_symbol the
// bound workspace's graph, and the query tools the unified index.
#include "velmora_common/hit_count.hpp"
#include "velmora_daemon/engine/code_symbol_lookup.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"
#include "velmora_rag/hit_json.hpp"
#include "velmora_rust_indexer/queries.hpp"
#include "velmora_rust_indexer/semantic.hpp"

namespace velmora::daemon::mcp {

namespace ri = velmora::rust_indexer;

namespace {

// The answer of a code-index query, or its error.
template <class Rows>
ToolOutcome indexed(const std::expected<Rows, ri::IndexerError>& rows) {
  if (!rows) return std::unexpected(indexer_error_to_mcp(rows.error()));
  return json_tool_result(*rows);
}

// The hits of one query over the unified index, or its error.
ToolOutcome index_answer(const CallContext& ctx, const rag::RagQuery& query) {
  auto hits = engine_host(ctx).query_index(query, ctx.request.stop);
  if (!hits) return std::unexpected(kind_error(codes::kInternalError, "rag query: " + hits.error().message(), "rag_failure"));
  return json_tool_result(*hits);
}

}  // namespace

ToolOutcome velmora_rust_find_symbol(const CallContext&, RustFindSymbolArgs args) {
  return indexed(ri::find_code_symbols(args.workspace_root, args.name, args.kind));
}

ToolOutcome velmora_rust_find_impls(const CallContext&, RustFindImplsArgs args) {
  return indexed(ri::find_code_impls(args.workspace_root, args.target));
}

ToolOutcome velmora_rust_find_references(const CallContext&, RustFindReferencesArgs args) {
  return indexed(ri::find_code_references(args.workspace_root, args.target));
}

ToolOutcome velmora_rust_cites(const CallContext& ctx, RustCitesArgs args) {
  auto rows = ri::find_code_cites(args.workspace_root, args.target, ctx.server->library_root);
  if (!rows) return std::unexpected(code_cites_error_to_mcp(rows.error()));
  return json_tool_result(*rows);
}

ToolOutcome velmora_rust_list_crates(const CallContext&, RustListCratesArgs args) {
  return indexed(ri::list_code_crates(args.workspace_root));
}

ToolOutcome velmora_rust_stats(const CallContext&, RustStatsArgs args) {
  return indexed(ri::code_index_stats(args.workspace_root));
}

// Builds or reuses the semantic index beside the code index with the
// engine's embedder, then searches it.
ToolOutcome velmora_rust_semantic_search(const CallContext& ctx, RustSemanticSearchArgs args) {
  auto embedder = engine_host(ctx).embedder();
  return indexed(
      ri::rust_semantic_search(args.workspace_root, args.query, args.k, args.kind, *embedder, ctx.request.stop));
}

ToolOutcome velmora_code_find_symbol(const CallContext& ctx, CodeFindSymbolArgs args) {
  auto rows = engine::find_code_symbols(engine_host(ctx), bound_workspace(ctx), args.name);
  if (!rows) {
    return std::unexpected(
        kind_error(codes::kInternalError, "code find symbol: " + rows.error().message(), "code_query"));
  }
  return json_tool_result(*rows);
}

// An unknown corpus is refused before anything is embedded.
ToolOutcome velmora_rag_query(const CallContext& ctx, RagQueryArgs args) {
  std::optional<rag::Corpus> corpus;
  if (args.corpus) {
    auto parsed = rag::parse_corpus(*args.corpus);
    if (!parsed) return std::unexpected(kind_error(codes::kInvalidParams, parsed.error(), "rag_bad_corpus"));
    corpus = *parsed;
  }
  return index_answer(ctx, rag::RagQuery{std::move(args.text), corpus, std::move(args.project), std::move(args.kind),
                                         common::clamp_hit_count(args.k), args.hybrid});
}

// The hybrid query over the `code` corpus of the bound workspace (its ULID
// text as the project); the workspace need not be registered.
ToolOutcome velmora_code_search(const CallContext& ctx, CodeSearchArgs args) {
  return index_answer(ctx, rag::RagQuery{std::move(args.query), rag::Corpus::Code, bound_workspace(ctx).to_string(),
                                         std::nullopt, common::clamp_hit_count(args.k), true});
}

}  // namespace velmora::daemon::mcp
