// velmora_compose: one query fanned out to the semantic, code and Lean
// layers, answered as the composer's envelope.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "velmora_compose/composer.hpp"
#include "velmora_compose/envelope.hpp"
#include "velmora_compose/semantic_layer.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"
#include "velmora_ml/fake_embedder.hpp"

namespace velmora::daemon::mcp {

namespace {

namespace fs = std::filesystem;
using namespace velmora::compose;

// HOME as the OS gives it, any bytes.
std::optional<fs::path> home_env() {
  const char* h = std::getenv("HOME");
  if (h == nullptr) return std::nullopt;
  return fs::path(h);
}

template <class Semantic>
ToolOutcome run(const CallContext& ctx, Composer<Semantic> composer, const ComposeArgs& args) {
  std::optional<std::size_t> top_k;
  if (args.top_k_per_layer) top_k = static_cast<std::size_t>(*args.top_k_per_layer);
  auto pack = composer.compose(args.query, top_k, ctx.request.stop);
  // Nobody reads the answer of an abandoned request.
  if (!pack) return std::unexpected(cancelled_error());
  Envelope envelope;
  envelope.data = std::move(*pack);
  envelope.meta.command = "compose";
  if (!deterministic_mode_enabled()) envelope.meta.timestamp = envelope_timestamp_now();
  return json_tool_result(envelope);
}

}  // namespace

ToolOutcome velmora_compose(const CallContext& ctx, ComposeArgs args) {
  fs::path project_root;
  if (args.workspace) {
    project_root = fs::path(*args.workspace);
  } else {
    std::error_code ec;
    project_root = fs::current_path(ec);
    if (ec) project_root = ".";
  }
  const fs::path home = home_env().value_or(fs::path("/"));
  const CodeLayer code{home / ".velmora" / "rust"};
  const LeanLayer lean{home / ".velmora" / "lean", TessaranTransport::InProcess};
  // Not a test stand-in: the per-workspace retriever embeds queries with the
  // fake embedder by design, so the semantic layer works without a model or
  // the ML worker.
  auto embedder = std::make_shared<ml::FakeEmbedder>();

  std::expected<SemanticLayer, ComposeError> semantic = [&]() -> std::expected<SemanticLayer, ComposeError> {
    auto id = resolve_workspace_id(project_root);
    if (!id) return std::unexpected(std::move(id.error()));
    auto home_now = home_env();
    if (!home_now) return std::unexpected(ComposeError::unavailable("HOME not set; cannot resolve ~/.velmora"));
    return open_semantic_layer(*home_now / ".velmora", *id, embedder);
  }();

  if (semantic) return run(ctx, Composer<SemanticLayer>{std::move(*semantic), code, lean, 5}, args);
  SourceLayer source{std::unexpected(ComposeError::unavailable(semantic.error().message()))};
  return run(ctx, Composer<SourceLayer>{std::move(source), code, lean, 5}, args);
}

}  // namespace velmora::daemon::mcp
