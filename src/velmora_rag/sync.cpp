#include "velmora_rag/sync.hpp"

#include <cmath>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/ml_error.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/internal/text.hpp"

namespace velmora::rag {

namespace {

namespace hc = hypergraph_core;

bool is_code_kind(std::string_view kind) { return kind.starts_with("velmora.code.") && kind != "velmora.code.doc_block"; }

bool is_indexable(std::string_view kind) {
  for (const char* k : kIndexableNodeKinds)
    if (kind == k) return true;
  return false;
}

std::optional<std::string> node_text(const hc::Node& node) {
  const auto& attrs = node.attrs;
  if (!attrs.is_object()) return std::nullopt;
  if (!is_code_kind(node.kind.str())) {
    auto it = attrs.find("text");
    if (it == attrs.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  std::string canonical;
  if (auto it = attrs.find("canonical_path"); it != attrs.end() && it->is_string()) canonical = it->get<std::string>();
  std::string signature;
  if (auto it = attrs.find("signature_summary"); it != attrs.end() && it->is_string()) signature = it->get<std::string>();
  if (!signature.empty()) return signature + " " + canonical;
  if (canonical.empty()) return std::nullopt;
  return canonical;
}

std::string show_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<UnitDraft> workspace_unit_drafts(hc::WorkspaceId workspace, const hc::Node& node) {
  if (!is_indexable(node.kind.str())) return std::nullopt;
  auto text = node_text(node);
  if (!text || internal::trim_unicode_white_space(*text).empty()) return std::nullopt;
  return new_unit_draft(Corpus::Workspace, workspace.to_string(), node.kind.str(), node.id.to_string(), 0,
                        std::move(*text));
}

std::expected<ml::EmbeddingRows, RagError> embed_unit_rows(ml::Embedder& embedder, const std::vector<std::string>& texts,
                                                          std::size_t dim, std::stop_token stop) {
  if (texts.empty()) return ml::EmbeddingRows{};
  auto vectors = embedder.embed_documents_rows(texts, std::move(stop));
  if (!vectors) return std::unexpected(internal::from_ml(vectors.error()));
  // The ML worker's replies are not checked on arrival; a short or malformed
  // reply must not reach the stores, where it would misalign ids and vectors.
  if (vectors->size() != texts.size())
    return std::unexpected(RagError("embedder returned " + std::to_string(vectors->size()) + " vectors for " +
                                    std::to_string(texts.size()) + " texts"));
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    const auto v = vectors->row(i);
    if (v.size() != dim)
      return std::unexpected(RagError("embedder returned " + std::to_string(v.size()) + " values for text " +
                                      std::to_string(i) + "; the index holds " + std::to_string(dim)));
    for (std::size_t j = 0; j < v.size(); ++j)
      if (!std::isfinite(v[j]) || std::fabs(v[j]) >= 1e16f)
        return std::unexpected(RagError("embedder returned an unusable value " + show_float(v[j]) + " for text " +
                                        std::to_string(i) + " at " + std::to_string(j)));
  }
  return std::move(*vectors);
}

std::expected<std::vector<ml::Embedding>, RagError> embed_unit_texts(ml::Embedder& embedder,
                                                                     std::span<const UnitDraft> drafts,
                                                                     std::size_t dim, std::stop_token stop) {
  std::vector<std::string> texts;
  texts.reserve(drafts.size());
  for (const auto& d : drafts) texts.push_back(d.text);
  auto rows = embed_unit_rows(embedder, texts, dim, std::move(stop));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->split();
}

std::expected<void, RagError> write_unit_batch(UnifiedIndex& index, ml::Embedder& embedder, const UnitBatch& batch,
                                               std::stop_token stop) {
  auto& s = index.state();
  std::vector<std::string> texts;
  texts.reserve(batch.units.size());
  for (const auto& u : batch.units) texts.push_back(u.draft.text);
  // The vectors arrive back to back and go to the backend as they are.
  auto vectors = embed_unit_rows(embedder, texts, s.dim, std::move(stop));
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  texts = {};
  std::vector<std::uint64_t> ids;
  ids.reserve(batch.units.size());
  for (const auto& u : batch.units) ids.push_back(u.id);

  {
    std::unique_lock lock(s.backend_mu);
    for (std::uint64_t id : batch.take_out) (void)s.backend->remove(id);
    if (!ids.empty()) {
      auto added = s.backend->add(ids, vectors->values);
      if (!added) return std::unexpected(RagError(added.error().message()));
    }
  }
  *vectors = {};

  for (std::uint64_t id : batch.take_out) RAG_TRY(lexical_delete_unit(index, id));
  for (const auto& u : batch.units) RAG_TRY(lexical_upsert_unit(index, u.id, u.draft));
  RAG_TRY(commit_lexical(index));

  if (!batch.delete_rows.empty()) RAG_TRY(delete_unit_row(index, batch.delete_rows));

  const std::string model = embedder.model_id();
  const auto model_dim = s.dim <= UINT32_MAX ? static_cast<std::uint32_t>(s.dim) : 384u;
  std::vector<Unit> rows;
  rows.reserve(batch.units.size());
  for (const auto& [id, d] : batch.units)
    rows.push_back(Unit{id, d.corpus, d.project, d.kind, d.native_id, d.ord, d.content_sha, model, model_dim, 1,
                        unit_excerpt(d.text)});
  return internal::upsert_units(s, rows);
}

std::expected<void, retrieval::RetrievalError> sync_workspace_units(UnifiedIndex& index, ml::Embedder& embedder,
                                                                    hc::WorkspaceId workspace, const hc::Node& node,
                                                                    std::stop_token stop) {
  auto draft = workspace_unit_drafts(workspace, node);
  if (!draft) return {};
  UnitBatch batch;
  const std::uint64_t id = unit_id(*draft);
  batch.take_out.push_back(id);
  batch.units.push_back({id, std::move(*draft)});
  auto written = write_unit_batch(index, embedder, batch, std::move(stop));
  if (!written) return std::unexpected(retrieval::RetrievalError::invariant(written.error().message()));
  return {};
}

std::expected<std::size_t, RagError> reindex_workspace_units(UnifiedIndex& index, ml::Embedder& embedder,
                                                             hc::WorkspaceId workspace,
                                                             const hc::HypergraphStore& store) {
  UnitBatch batch;
  for (const char* kind_text : kIndexableNodeKinds) {
    auto kind = hc::SchemaKind::make(kind_text);
    if (!kind) continue;
    auto nodes = store.nodes_by_kind(workspace, *kind);
    if (!nodes) continue;
    for (const auto& node : *nodes) {
      auto draft = workspace_unit_drafts(workspace, node);
      if (!draft) continue;
      const std::uint64_t id = unit_id(*draft);
      batch.take_out.push_back(id);
      batch.units.push_back({id, std::move(*draft)});
    }
  }
  if (batch.units.empty()) return 0;
  RAG_TRY(write_unit_batch(index, embedder, batch));
  return batch.units.size();
}

LibraryDiff diff_library_units(std::span<const UnitDraft> drafts, std::span<const RegistryKeyRow> rows,
                               const std::function<bool(std::uint64_t)>& held) {
  using Key = std::pair<std::string_view, std::uint32_t>;
  std::map<Key, const RegistryKeyRow*> by_key;
  for (const auto& r : rows) by_key.insert_or_assign(Key{r.native_id, r.ord}, &r);
  std::set<Key> drafted;
  for (const auto& d : drafts) drafted.insert(Key{d.native_id, d.ord});

  LibraryDiff diff;
  for (const auto& d : drafts) {
    auto it = by_key.find(Key{d.native_id, d.ord});
    if (it != by_key.end() && it->second->content_sha == d.content_sha && held(it->second->id)) continue;
    const std::uint64_t id = unit_id(d);
    if (it != by_key.end()) diff.replaced.push_back(id);
    diff.changed.push_back({id, d});
  }
  // Every row without a draft goes, duplicates of one key included.
  for (const auto& r : rows)
    if (!drafted.contains(Key{r.native_id, r.ord})) diff.stale.push_back(r.id);
  return diff;
}

std::vector<std::string> chunk_words(std::span<const std::string> lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += lines[i];
  }
  const auto words = internal::split_unicode_white_space(joined);
  std::vector<std::string> windows;
  for (std::size_t start = 0; start < words.size(); start += kChunkStride) {
    const std::size_t end = std::min(start + kChunkWords, words.size());
    std::string w;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) w += ' ';
      w += words[i];
    }
    windows.push_back(std::move(w));
    if (end == words.size()) break;
  }
  return windows;
}

}  // namespace velmora::rag
