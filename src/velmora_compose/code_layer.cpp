/*
 * Answers a code query by opening the index store for a root, taking the first matching symbols
 * and reshaping each into a CodeHit. CodeLayer::query wraps that path in a blocking LayerOp, so
 * the store is opened when the operation runs and not when it is built. Index errors are turned
 * into ComposeErrors on the way and passed on unchanged.
 */
#include "velmora_compose/code_layer.hpp"

#include <algorithm>
#include <limits>

#include "velmora_rust_indexer/code_index_store.hpp"

namespace velmora::compose {

namespace {

using rust_indexer::IndexerError;

// The split decides the layer's status in the pack: report_of shows the first group as unavailable
// and the rest as errored.
ComposeError layer_error(const IndexerError& e) {
  switch (e.kind()) {
    case IndexerError::Kind::NoIndex:
    case IndexerError::Kind::MissingWorkspaceIdSidecar:
    case IndexerError::Kind::InvalidWorkspaceId:
      return ComposeError::unavailable(e.message());
    default:
      return ComposeError::query_failed("rust-indexer: " + e.message());
  }
}

constexpr std::string_view kCodeKindPrefix = "velmora.code.";

}  // namespace

LayerResult<rust_indexer::SymbolHit> run_code_query(const std::filesystem::path& root, std::string_view query,
                                                    std::size_t limit) {
  auto store = rust_indexer::open_code_index_store(root.native());
  if (!store) return std::unexpected(layer_error(store.error()));
  auto hits = rust_indexer::first_code_symbols(*store, query, std::nullopt, limit);
  if (!hits) return std::unexpected(layer_error(hits.error()));
  return std::move(*hits);
}

CodeHit code_hit_of(const rust_indexer::SymbolHit& s) {
  std::string_view short_kind = s.kind;
  if (short_kind.starts_with(kCodeKindPrefix)) short_kind.remove_prefix(kCodeKindPrefix.size());
  CodeHit h;
  h.canonical_path = s.name;
  h.kind = s.kind;
  h.file = s.file;
  // A line number past 4294967295 is held at that value; a bare cast would turn 4294967296 into 0.
  h.line = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.line, std::numeric_limits<std::uint32_t>::max()));
  h.signature = std::string(short_kind) + " " + s.name;
  return h;
}

LayerOp<CodeHit> CodeLayer::query(std::string_view query, std::size_t top_k) const {
  // The work owns copies of root and the query text, because it may run after the caller's view
  // has ended.
  return LayerOp<CodeHit>::blocking(
      [root = root, q = std::string(query), top_k](std::stop_token stop) -> LayerResult<CodeHit> {
        // Stop is looked at once, before the store is opened; a query already under way runs to
        // its end.
        if (stop.stop_requested()) return std::unexpected(ComposeError::other("cancelled"));
        auto symbols = run_code_query(root, q, top_k);
        if (!symbols) return std::unexpected(std::move(symbols.error()));
        std::vector<CodeHit> hits;
        for (const auto& s : *symbols) {
          if (hits.size() >= top_k) break;
          hits.push_back(code_hit_of(s));
        }
        return hits;
      },
      [](std::string what) { return ComposeError::query_failed("spawn_blocking panic: " + what); });
}

}  // namespace velmora::compose
