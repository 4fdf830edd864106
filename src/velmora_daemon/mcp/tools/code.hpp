#pragma once
// The code-index and retrieval-index tools. The velmora_rust_* and
// velmora_code_* / velmora_rag_query handlers declared in handlers.hpp call
// the functions below, which take what they need explicitly so they can be
// run without a server: the six structural tools need only their arguments
// (the cite tool also the library root), semantic search an embedder, and
// the code-symbol and retrieval-index tools the engine.
//
// Every function opens what it reads for the one call and closes it before
// returning; all are safe to run from several request threads at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "hypergraph_core/ids.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/tool_result.hpp"
#include "velmora_ml/embedder.hpp"

namespace velmora::daemon::mcp {

// Indexer errors answer through indexer_error_to_mcp; rows are written
// in their record's member order.
[[nodiscard]] ToolOutcome run_rust_find_symbol(const RustFindSymbolArgs& args);
[[nodiscard]] ToolOutcome run_rust_find_impls(const RustFindImplsArgs& args);
[[nodiscard]] ToolOutcome run_rust_find_references(const RustFindReferencesArgs& args);
// A library that cannot be opened answers as the citation error maps
// (cite_internal for its I/O error), also when no row cites anything.
[[nodiscard]] ToolOutcome run_rust_cites(const RustCitesArgs& args, const std::filesystem::path& library_root);
[[nodiscard]] ToolOutcome run_rust_list_crates(const RustListCratesArgs& args);
[[nodiscard]] ToolOutcome run_rust_stats(const RustStatsArgs& args);
// Builds or reuses the semantic index beside the code index with `embedder`
// (the engine's), then searches it.
[[nodiscard]] ToolOutcome run_rust_semantic_search(const RustSemanticSearchArgs& args, ml::Embedder& embedder,
                                                   std::stop_token stop = {});

// The `velmora.code.symbol` nodes of `workspace` named exactly `args.name`,
// in store order, read under the registry's read lock. -32603 "code find
// symbol: ..." with data {"kind":"code_query"} when the workspace is not
// registered or the store cannot list the nodes.
[[nodiscard]] ToolOutcome run_code_find_symbol(const engine::Engine& engine, hypergraph_core::WorkspaceId workspace,
                                               const CodeFindSymbolArgs& args);

// One ranked unit of the unified index, as the tools write it.
struct RagHitRow {
  std::string corpus;
  std::optional<std::string> project;
  std::string kind;
  std::string native_id;
  std::uint32_t ord = 0;
  float score = 0;
  std::string excerpt;
  friend bool operator==(const RagHitRow&, const RagHitRow&) = default;
};

// The corpus is checked before anything is embedded (-32602 "unknown corpus
// {}", rag_bad_corpus); k defaults to 10 and is clamped to [1, 100]; the
// query runs with the engine's embedder; its failure is -32603 "rag query:
// {}" (rag_failure) with the query error's own message. `stop` reaches the
// embedder, so a cancelled call frees the ML worker at once.
[[nodiscard]] std::expected<std::vector<RagHitRow>, McpError> run_rag_query(const engine::Engine& engine,
                                                                            const RagQueryArgs& args,
                                                                            std::stop_token stop = {});

// "[" rows "]", each {corpus, project, kind, native_id, ord, score, excerpt}
// in that order, compact; a non-finite score as null. The JSON writer's
// text when a string is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> rag_hits_to_json(const std::vector<RagHitRow>& rows);

// run_rag_query and rag_hits_to_json as one tool answer.
[[nodiscard]] ToolOutcome run_rag_query_tool(const engine::Engine& engine, const RagQueryArgs& args,
                                             std::stop_token stop = {});
// The hybrid query over the `code` corpus of `workspace` (its ULID text as
// the project); the workspace need not be registered.
[[nodiscard]] ToolOutcome run_code_search(const engine::Engine& engine, hypergraph_core::WorkspaceId workspace,
                                          const CodeSearchArgs& args, std::stop_token stop = {});

}  // namespace velmora::daemon::mcp
