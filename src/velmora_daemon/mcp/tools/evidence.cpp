// Evidence retrieval and faithfulness scoring: the engine's request built
// from the argument record, the operation run over the engine's host (its
// index, embedder and NLI scorer), and an engine failure mapped once, here.
#include <cmath>

#include "velmora_daemon/engine/evidence_retrieval.hpp"
#include "velmora_daemon/engine/faithfulness.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"

namespace velmora::daemon::mcp {

namespace {

template <class Response>
ToolOutcome written(std::expected<Response, engine::EngineError> r) {
  if (!r) return std::unexpected(engine_error_to_mcp(r.error()));
  return json_tool_result(*r);
}

// A weight that is not a finite number counts as not given.
std::optional<float> finite(std::optional<float> w) {
  if (w && !std::isfinite(*w)) return std::nullopt;
  return w;
}

}  // namespace

ToolOutcome velmora_retrieve(const CallContext& ctx, RetrieveArgs args) {
  engine::RetrieveRequest req;
  req.query = std::move(args.query);
  if (args.top_k) req.top_k = static_cast<std::size_t>(*args.top_k);
  req.lex_weight = finite(args.lex_weight);
  req.dense_weight = finite(args.dense_weight);
  if (args.nli_top_n) req.nli_top_n = static_cast<std::size_t>(*args.nli_top_n);

  auto host = engine_host(ctx);
  return written(engine::retrieve(host, bound_workspace(ctx), req, ctx.request.stop));
}

ToolOutcome velmora_score_faithfulness(const CallContext& ctx, ScoreFaithfulnessArgs req) {
  auto host = engine_host(ctx);
  return written(engine::score_faithfulness(host, bound_workspace(ctx), req, ctx.request.stop));
}

}  // namespace velmora::daemon::mcp
