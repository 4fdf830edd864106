// Evidence retrieval and faithfulness scoring, through the engine.
#include <cmath>

#include "velmora_daemon/engine/claims_engine_host.hpp"
#include "velmora_daemon/engine/evidence_retrieval.hpp"
#include "velmora_daemon/engine/faithfulness.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"

namespace velmora::daemon::mcp {

namespace {

hypergraph_core::WorkspaceId bound_workspace(const CallContext& ctx) {
  return hypergraph_core::WorkspaceId::from_u128(ctx.server->workspace_id.value);
}

template <class Response>
ToolOutcome written(std::expected<Response, McpError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  auto text = engine::to_json_text(*r);
  if (!text) return std::unexpected(serialize_error_to_mcp(text.error()));
  return text_tool_result(std::move(*text));
}

// A weight that is not a finite number is written as null, like an absent one.
nlohmann::json weight_json(const std::optional<float>& w) {
  if (!w || !std::isfinite(*w)) return nullptr;
  return static_cast<double>(*w);
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

ToolOutcome velmora_retrieve(const CallContext& ctx, RetrieveArgs args) {
  // Only transport-level tests build a server without an engine.
  if (!ctx.server || !ctx.server->engine) return not_implemented(ctx);
  const engine::Engine& eng = *ctx.server->engine;
  engine::EngineHost host(eng);

  nlohmann::json obj = nlohmann::json::object();
  obj["query"] = args.query;
  obj["top_k"] = optional_json(args.top_k);
  obj["lex_weight"] = weight_json(args.lex_weight);
  obj["dense_weight"] = weight_json(args.dense_weight);
  obj["nli_top_n"] = optional_json(args.nli_top_n);

  auto state = eng.state;
  auto embedder = engine::engine_embedder(*state);
  engine::UnifiedQuery query = [state, embedder, stop = ctx.request.stop](const rag::RagQuery& q) {
    return rag::query_unified_index(state->unified, *embedder, q, stop);
  };
  auto scorer = engine::engine_nli_scorer(*state);
  return written(engine::run_retrieve(host, bound_workspace(ctx), obj, query, *scorer, ctx.request.stop));
}

ToolOutcome velmora_score_faithfulness(const CallContext& ctx, ScoreFaithfulnessArgs args) {
  if (!ctx.server || !ctx.server->engine) return not_implemented(ctx);
  const engine::Engine& eng = *ctx.server->engine;
  engine::EngineHost host(eng);
  nlohmann::json obj = nlohmann::json::object();
  obj["claim_id"] = args.claim_id;
  obj["span_ids"] = args.span_ids;
  auto scorer = engine::engine_nli_scorer(*eng.state);
  return written(engine::run_score_faithfulness(host, bound_workspace(ctx), obj, *scorer, ctx.request.stop));
}

}  // namespace velmora::daemon::mcp
