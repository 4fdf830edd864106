// Code-index and retrieval-index tools.
#include "velmora_daemon/mcp/tools/code.hpp"

#include <algorithm>

#include "velmora_common/json_out.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_rust_indexer/code_index_store.hpp"
#include "velmora_rust_indexer/code_symbols.hpp"
#include "velmora_rust_indexer/queries.hpp"
#include "velmora_rust_indexer/semantic.hpp"

namespace velmora::daemon::mcp {

namespace ri = velmora::rust_indexer;

namespace {

ToolOutcome from_text(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(serialize_error_to_mcp(text.error()));
  return text_tool_result(std::move(*text));
}

// Opens the index, runs `query` on it and writes its rows with `write`.
template <class Query, class Write>
ToolOutcome with_index(const std::string& workspace_root, Query query, Write write) {
  auto store = ri::open_code_index_store(workspace_root);
  if (!store) return std::unexpected(indexer_error_to_mcp(store.error()));
  auto rows = query(*store);
  if (!rows) return std::unexpected(indexer_error_to_mcp(rows.error()));
  return from_text(write(*rows));
}

McpError code_query_error(const engine::EngineError& e) {
  return kind_error(codes::kInternalError, "code find symbol: " + e.message(), "code_query");
}

std::size_t clamp_k(std::optional<std::uint64_t> k) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(k.value_or(10), 1, 100));
}

}  // namespace

ToolOutcome run_rust_find_symbol(const RustFindSymbolArgs& args) {
  return with_index(
      args.workspace_root, [&](const ri::CodeIndexStore& s) { return ri::find_code_symbols(s, args.name, args.kind); },
      ri::symbol_hits_to_json);
}

ToolOutcome run_rust_find_impls(const RustFindImplsArgs& args) {
  return with_index(
      args.workspace_root, [&](const ri::CodeIndexStore& s) { return ri::find_code_impls(s, args.target); },
      ri::impl_hits_to_json);
}

ToolOutcome run_rust_find_references(const RustFindReferencesArgs& args) {
  return with_index(
      args.workspace_root, [&](const ri::CodeIndexStore& s) { return ri::find_code_references(s, args.target); },
      ri::reference_hits_to_json);
}

ToolOutcome run_rust_cites(const RustCitesArgs& args, const std::filesystem::path& library_root) {
  auto store = ri::open_code_index_store(args.workspace_root);
  if (!store) return std::unexpected(indexer_error_to_mcp(store.error()));
  auto rows = ri::find_code_cites(*store, args.target);
  if (!rows) return std::unexpected(indexer_error_to_mcp(rows.error()));
  if (auto ok = ri::resolve_code_cites(*rows, library_root); !ok) return std::unexpected(cite_error_to_mcp(ok.error()));
  return from_text(ri::cite_hits_to_json(*rows));
}

ToolOutcome run_rust_list_crates(const RustListCratesArgs& args) {
  return with_index(args.workspace_root, ri::list_code_crates, ri::crate_rows_to_json);
}

ToolOutcome run_rust_stats(const RustStatsArgs& args) {
  return with_index(
      args.workspace_root,
      [&](const ri::CodeIndexStore& s) { return ri::code_index_stats(s, args.workspace_root); },
      ri::rust_stats_to_json);
}

ToolOutcome run_rust_semantic_search(const RustSemanticSearchArgs& args, ml::Embedder& embedder,
                                     std::stop_token stop) {
  auto rows = ri::rust_semantic_search(args.workspace_root, args.query, args.k, args.kind, embedder, std::move(stop));
  if (!rows) return std::unexpected(indexer_error_to_mcp(rows.error()));
  return from_text(ri::semantic_hits_to_json(*rows));
}

ToolOutcome run_code_find_symbol(const engine::Engine& engine, hypergraph_core::WorkspaceId workspace,
                                 const CodeFindSymbolArgs& args) {
  if (!engine.has_workspace(workspace))
    return std::unexpected(code_query_error(engine::EngineError::unknown_workspace(workspace.to_string())));
  nlohmann::json rows;
  {
    // Held until the rows are built, so a writer (an authored claim) waits.
    auto stores = engine.state->workspace_stores.read();
    auto it = stores->find(workspace);
    if (it == stores->end())
      return std::unexpected(code_query_error(engine::EngineError::unknown_workspace(workspace.to_string())));
    auto kind = *hypergraph_core::SchemaKind::make(std::string(ri::kCodeSymbolKind));
    auto nodes = it->second->nodes_by_kind(workspace, kind);
    if (!nodes) return std::unexpected(code_query_error(engine::EngineError::substrate(std::move(nodes.error()))));
    rows = ri::code_symbol_rows_to_json(ri::match_code_symbols(*nodes, args.name));
  }
  return json_tool_result(rows);
}

std::expected<std::vector<RagHitRow>, McpError> run_rag_query(const engine::Engine& engine, const RagQueryArgs& args,
                                                               std::stop_token stop) {
  std::optional<rag::Corpus> corpus;
  if (args.corpus) {
    auto parsed = rag::parse_corpus(*args.corpus);
    if (!parsed) return std::unexpected(kind_error(codes::kInvalidParams, parsed.error(), "rag_bad_corpus"));
    corpus = *parsed;
  }
  rag::RagQuery query{args.text, corpus, args.project, args.kind, clamp_k(args.k), args.hybrid};
  auto embedder = engine::engine_embedder(*engine.state);
  auto hits = rag::query_unified_index(engine.state->unified, *embedder, query, std::move(stop));
  if (!hits) return std::unexpected(kind_error(codes::kInternalError, "rag query: " + hits.error().message(), "rag_failure"));
  std::vector<RagHitRow> rows;
  rows.reserve(hits->size());
  for (auto& h : *hits)
    rows.push_back({std::string(rag::corpus_name(h.corpus)), std::move(h.project), std::move(h.kind),
                    std::move(h.native_id), h.ord, h.score, std::move(h.excerpt)});
  return rows;
}

std::expected<std::string, std::string> rag_hits_to_json(const std::vector<RagHitRow>& rows) {
  common::JsonOut out;
  out.begin_array();
  for (const auto& r : rows) {
    out.begin_object().key("corpus").str(r.corpus).key("project");
    if (r.project) out.str(*r.project); else out.null();
    out.key("kind")
        .str(r.kind)
        .key("native_id")
        .str(r.native_id)
        .key("ord")
        .uint(r.ord)
        .key("score")
        .f32(r.score)
        .key("excerpt")
        .str(r.excerpt)
        .end_object();
  }
  out.end_array();
  return std::move(out).finish();
}

ToolOutcome run_rag_query_tool(const engine::Engine& engine, const RagQueryArgs& args, std::stop_token stop) {
  auto rows = run_rag_query(engine, args, std::move(stop));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return from_text(rag_hits_to_json(*rows));
}

ToolOutcome run_code_search(const engine::Engine& engine, hypergraph_core::WorkspaceId workspace,
                            const CodeSearchArgs& args, std::stop_token stop) {
  RagQueryArgs query{args.query, std::string("code"), workspace.to_string(), std::nullopt, args.k, true};
  return run_rag_query_tool(engine, query, std::move(stop));
}

// ---- handlers ------------------------------------------------------------

ToolOutcome velmora_rust_find_symbol(const CallContext&, RustFindSymbolArgs args) { return run_rust_find_symbol(args); }
ToolOutcome velmora_rust_find_impls(const CallContext&, RustFindImplsArgs args) { return run_rust_find_impls(args); }
ToolOutcome velmora_rust_find_references(const CallContext&, RustFindReferencesArgs args) {
  return run_rust_find_references(args);
}
ToolOutcome velmora_rust_cites(const CallContext& ctx, RustCitesArgs args) {
  return run_rust_cites(args, ctx.server->library_root);
}
ToolOutcome velmora_rust_list_crates(const CallContext&, RustListCratesArgs args) { return run_rust_list_crates(args); }
ToolOutcome velmora_rust_stats(const CallContext&, RustStatsArgs args) { return run_rust_stats(args); }

ToolOutcome velmora_rust_semantic_search(const CallContext& ctx, RustSemanticSearchArgs args) {
  auto embedder = engine::engine_embedder(*ctx.server->engine.state);
  return run_rust_semantic_search(args, *embedder, ctx.request.stop);
}
ToolOutcome velmora_code_find_symbol(const CallContext& ctx, CodeFindSymbolArgs args) {
  return run_code_find_symbol(ctx.server->engine, bound_workspace(ctx), args);
}
ToolOutcome velmora_rag_query(const CallContext& ctx, RagQueryArgs args) {
  return run_rag_query_tool(ctx.server->engine, args, ctx.request.stop);
}
ToolOutcome velmora_code_search(const CallContext& ctx, CodeSearchArgs args) {
  return run_code_search(ctx.server->engine, bound_workspace(ctx), args, ctx.request.stop);
}

}  // namespace velmora::daemon::mcp
