#include "velmora_rag/sync.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "velmora_common/log.hpp"
#include "velmora_ml/calls.hpp"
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

namespace {

// One embedding call over texts[r]: the vectors back to back, checked so a
// short or malformed reply never reaches the stores, where it would misalign
// ids and vectors. Texts are numbered by their place in the whole list.
std::expected<ml::EmbeddingRows, RagError> embed_call(ml::Embedder& embedder, std::vector<std::string> texts,
                                                      std::size_t first, std::size_t dim, std::stop_token stop) {
  auto vectors = embedder.embed_documents_rows(texts, std::move(stop));
  if (!vectors) return std::unexpected(internal::from_ml(vectors.error()));
  if (vectors->size() != texts.size())
    return std::unexpected(RagError("embedder returned " + std::to_string(vectors->size()) + " vectors for " +
                                    std::to_string(texts.size()) + " texts"));
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    const auto v = vectors->row(i);
    if (v.size() != dim)
      return std::unexpected(RagError("embedder returned " + std::to_string(v.size()) + " values for text " +
                                      std::to_string(first + i) + "; the index holds " + std::to_string(dim)));
    for (std::size_t j = 0; j < v.size(); ++j)
      if (!std::isfinite(v[j]) || std::fabs(v[j]) >= 1e16f)
        return std::unexpected(RagError("embedder returned an unusable value " + show_float(v[j]) + " for text " +
                                        std::to_string(first + i) + " at " + std::to_string(j)));
  }
  return std::move(*vectors);
}

void append_rows(ml::EmbeddingRows& to, ml::EmbeddingRows&& more) {
  if (to.size() == 0) {
    to = std::move(more);
    return;
  }
  const std::size_t base = to.values.size();
  to.values.insert(to.values.end(), more.values.begin(), more.values.end());
  for (std::size_t i = 1; i < more.offsets.size(); ++i) to.offsets.push_back(base + more.offsets[i]);
}

std::vector<std::size_t> text_sizes(std::span<const BatchUnit> units) {
  std::vector<std::size_t> sizes;
  sizes.reserve(units.size());
  for (const auto& u : units) sizes.push_back(u.draft.text.size());
  return sizes;
}

}  // namespace

std::expected<ml::EmbeddingRows, RagError> embed_unit_rows(ml::Embedder& embedder, const std::vector<std::string>& texts,
                                                          std::size_t dim, std::stop_token stop) {
  ml::EmbeddingRows all;
  for (const auto& r : ml::text_call_ranges(texts)) {
    auto part = embed_call(embedder,
                           std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                                    texts.begin() + static_cast<std::ptrdiff_t>(r.end)),
                           r.begin, dim, stop);
    if (!part) return std::unexpected(std::move(part.error()));
    append_rows(all, std::move(*part));
  }
  return all;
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

namespace {

// What every part of one batch shares.
struct BatchPlan {
  const UnitBatch& batch;
  // The ids to take out that are none of the batch's units (the library
  // diff's stale ids), removed with the first part; a unit's own id is taken
  // out with its part.
  std::vector<std::uint64_t> others_out;
  std::unordered_set<std::uint64_t> take_out;
  std::string model;
  std::uint32_t model_dim = 384;
};

// Under the backend's write lock: removes the ids of units[r] that are in
// `take_out` (and, with the first part, the other ids to take out), then
// adds their vectors.
std::expected<void, RagError> add_vectors(internal::IndexState& s, const BatchPlan& plan, ml::CallRange r,
                                          const ml::EmbeddingRows& vectors, bool first) {
  const auto units = std::span<const BatchUnit>(plan.batch.units).subspan(r.begin, r.size());
  std::vector<std::uint64_t> ids;
  ids.reserve(units.size());
  for (const auto& u : units) ids.push_back(u.id);
  std::unique_lock lock(s.backend_mu);
  auto remove = [&](std::uint64_t id) {
    (void)s.backend->remove(id);
    s.vector_content.erase(id);
  };
  if (first)
    for (std::uint64_t id : plan.others_out) remove(id);
  for (std::uint64_t id : ids)
    if (plan.take_out.contains(id)) remove(id);
  if (ids.empty()) return {};
  auto added = s.backend->add(ids, vectors.values);
  if (!added) return std::unexpected(RagError(added.error().message()));
  for (const auto& u : units) {
    if (auto sha = internal::parse_content_sha(u.draft.content_sha)) s.vector_content.insert_or_assign(u.id, *sha);
    s.filters.set(u.id, corpus_name(u.draft.corpus), u.draft.project, u.draft.kind);
  }
  return {};
}

// After a failed store step: a unit among the first `n` whose full-text
// document is not of its text (absent, or of another text or filter values)
// did not land, so its vector, any document it has and then its row come
// out again; nothing of it is then found half, and no document is left
// without its row. A unit whose document already held its text keeps
// everything. When the documents cannot be read, every vector of the first
// `n` comes out and the rows stay (a row without a document or vector is
// found by nothing; the next re-index writes what is missing).
void take_back(UnifiedIndex& index, const BatchPlan& plan, std::size_t n) {
  auto& s = index.state();
  const auto units = std::span<const BatchUnit>(plan.batch.units).first(n);
  std::vector<std::uint64_t> ids, out, documents_out;
  ids.reserve(units.size());
  for (const auto& u : units) ids.push_back(u.id);
  auto stored = s.lexical->stored(ids);
  if (stored) {
    for (std::size_t i = 0; i < units.size(); ++i) {
      const auto& doc = (*stored)[i];
      const auto& d = units[i].draft;
      const auto text = internal::parse_content_sha(d.content_sha);
      if (doc && text && doc->text == *text && doc->fields == internal::lexical_fields(d.corpus, d.project, d.kind))
        continue;
      out.push_back(units[i].id);
      if (doc) documents_out.push_back(units[i].id);
    }
  } else {
    out = ids;
  }
  {
    std::unique_lock lock(s.backend_mu);
    for (std::uint64_t id : out) {
      (void)s.backend->remove(id);
      s.vector_content.erase(id);
    }
  }
  if (!stored || out.empty()) return;
  // A document still there keeps its row until it is gone.
  if (!documents_out.empty() && !internal::write_changed_documents(s, documents_out, {})) return;
  (void)delete_unit_row(index, out);
}

// The registry rows and full-text documents of the first `n` units that
// differ from the stored ones, after the deletions of the other ids to take
// out and of `delete_rows`. Documents go before their rows, and rows come
// before their documents: a reader never meets a document without a row,
// only, for a moment, a row whose document is still to come (which nothing
// finds by its words yet). Written in the order of the stored ids, so each
// short transaction touches few pages of each file's B-trees: in draft
// order (unit ids are hashes) every transaction would rewrite most of them.
std::expected<void, RagError> write_stores(UnifiedIndex& index, const BatchPlan& plan, std::size_t n) {
  auto& s = index.state();
  const auto& units = plan.batch.units;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return stored_unit_id(units[a].id) < stored_unit_id(units[b].id);
  });

  if (!plan.others_out.empty()) {
    auto gone = internal::write_changed_documents(s, plan.others_out, {});
    if (!gone) return std::unexpected(std::move(gone.error()));
  }
  if (!plan.batch.delete_rows.empty()) RAG_TRY(delete_unit_row(index, plan.batch.delete_rows));

  std::vector<Unit> rows;
  rows.reserve(n);
  for (std::size_t i : order) {
    const auto& [id, d] = units[i];
    rows.push_back(Unit{id, d.corpus, d.project, d.kind, d.native_id, d.ord, d.content_sha, plan.model,
                        plan.model_dim, 1, unit_excerpt(d.text)});
  }
  auto changed = internal::changed_rows(s, rows);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (changed->size() < rows.size()) {
    std::vector<Unit> kept;
    kept.reserve(changed->size());
    for (std::size_t i : *changed) kept.push_back(std::move(rows[i]));
    rows = std::move(kept);
  }
  RAG_TRY(internal::upsert_units(s, rows));
  rows = {};

  std::vector<internal::LexicalDoc> docs;
  docs.reserve(n);
  for (std::size_t i : order) docs.push_back({units[i].id, &units[i].draft});
  auto written = internal::write_changed_documents(s, {}, docs);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

std::expected<void, RagError> write_unit_batch(UnifiedIndex& index, ml::Embedder& embedder, const UnitBatch& batch,
                                               std::stop_token stop) {
  auto& s = index.state();
  BatchPlan plan{batch, {}, {batch.take_out.begin(), batch.take_out.end()}, embedder.model_id(),
                 s.dim <= UINT32_MAX ? static_cast<std::uint32_t>(s.dim) : 384u};
  {
    std::unordered_set<std::uint64_t> own;
    own.reserve(batch.units.size());
    for (const auto& u : batch.units) own.insert(u.id);
    for (std::uint64_t id : batch.take_out)
      if (!own.contains(id)) plan.others_out.push_back(id);
  }

  // Vectors go to the backend part by part as they are embedded, in calls of
  // the worker's bound, so only one part's vectors are held at a time.
  const auto sizes = text_sizes(batch.units);
  const auto parts = ml::call_ranges(sizes, internal::kUnitsPerTransaction);
  if (parts.empty()) {
    RAG_TRY(add_vectors(s, plan, {0, 0}, {}, true));
    return write_stores(index, plan, 0);
  }
  std::size_t embedded = 0;  // units [0, embedded) have their vectors in the backend
  std::optional<RagError> failure;
  for (std::size_t p = 0; p < parts.size() && !failure; ++p) {
    // Between parts: what is embedded so far is written whole below. (The
    // first part's calls see a stop themselves.)
    if (p > 0 && stop.stop_requested()) {
      failure = RagError(kBatchStopped);
      break;
    }
    const auto part = parts[p];
    ml::EmbeddingRows vectors;
    for (const auto& call :
         ml::call_ranges(std::span<const std::size_t>(sizes).subspan(part.begin, part.size()), ml::kMaxTextsPerCall)) {
      std::vector<std::string> texts;
      texts.reserve(call.size());
      for (std::size_t i = part.begin + call.begin; i < part.begin + call.end; ++i)
        texts.push_back(batch.units[i].draft.text);
      auto got = embed_call(embedder, std::move(texts), part.begin + call.begin, s.dim, stop);
      if (!got) {
        failure = std::move(got.error());
        break;
      }
      append_rows(vectors, std::move(*got));
    }
    if (failure) break;
    if (auto added = add_vectors(s, plan, part, vectors, p == 0); !added) {
      failure = std::move(added.error());
      break;
    }
    embedded = part.end;
  }
  // Nothing is written when the first part fails; otherwise the parts before
  // the failure are written whole.
  if (embedded == 0) return std::unexpected(std::move(*failure));
  auto stored = write_stores(index, plan, embedded);
  if (!stored) take_back(index, plan, embedded);
  if (failure) return std::unexpected(std::move(*failure));
  return stored;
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
                                                             const hc::HypergraphStore& store, std::stop_token stop) {
  UnitBatch batch;
  for (const char* kind_text : kIndexableNodeKinds) {
    auto kind = hc::SchemaKind::make(kind_text);
    if (!kind) continue;
    auto nodes = store.nodes_by_kind(workspace, *kind);
    if (!nodes) {
      // One row that does not read (written by another program) leaves the
      // whole kind out; the others are indexed all the same.
      VLOG_WARN(internal::kRagLogTarget, "re-index left out a kind whose nodes do not read",
                log::disp("workspace", workspace.to_string()), log::disp("kind", kind_text),
                log::disp("node", nodes.error().row_id()), log::disp("error", nodes.error().message()));
      continue;
    }
    for (const auto& node : *nodes) {
      auto draft = workspace_unit_drafts(workspace, node);
      if (!draft) continue;
      const std::uint64_t id = unit_id(*draft);
      batch.take_out.push_back(id);
      batch.units.push_back({id, std::move(*draft)});
    }
  }
  if (batch.units.empty()) return 0;
  RAG_TRY(write_unit_batch(index, embedder, batch, std::move(stop)));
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
