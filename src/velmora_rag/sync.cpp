#include "velmora_rag/sync.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "velmora_common/log.hpp"
#include "velmora_ml/calls.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/ml_error.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/internal/text.hpp"
#include "velmora_sqlite/wal_upkeep.hpp"

namespace velmora::rag {

namespace {

namespace hc = hypergraph_core;

bool is_code_kind(std::string_view kind) {
  return kind.starts_with("velmora.code.") && kind != "velmora.code.doc_block";
}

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
  if (auto it = attrs.find("signature_summary"); it != attrs.end() && it->is_string())
    signature = it->get<std::string>();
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

}  // namespace

std::expected<ml::EmbeddingRows, RagError> embed_unit_rows(ml::Embedder& embedder,
                                                           const std::vector<std::string>& texts, std::size_t dim,
                                                           std::stop_token stop) {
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
                                                                     std::span<const UnitDraft> drafts, std::size_t dim,
                                                                     std::stop_token stop) {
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
  // diff's stale ids), removed with the first part.
  std::vector<std::uint64_t> others_out;
  std::string model;
  std::uint32_t model_dim = 384;
  internal::WriterWait wait;
};

// The units of one part: positions in the batch, by stored id.
using PartUnits = std::span<const std::size_t>;

// Under the backend's write lock: with the first part the other ids to take
// out go; each unit to embed loses any vector of its id and gets its new
// one. `vectors` holds the part's embedded units' vectors in part order.
std::expected<void, RagError> add_vectors(internal::IndexState& s, const BatchPlan& plan, PartUnits part,
                                          const ml::EmbeddingRows& vectors, bool first) {
  const auto& units = plan.batch.units;
  std::vector<std::uint64_t> ids;
  ids.reserve(part.size());
  for (std::size_t i : part)
    if (units[i].embed) ids.push_back(units[i].id);
  std::unique_lock lock(s.backend_mu);
  auto remove = [&](std::uint64_t id) {
    (void)s.backend->remove(id);
    s.vector_content.erase(id);
  };
  if (first)
    for (std::uint64_t id : plan.others_out) remove(id);
  for (std::uint64_t id : ids) remove(id);
  if (ids.empty()) return {};
  auto added = s.backend->add(ids, vectors.values);
  if (!added) return std::unexpected(RagError(added.error().message()));
  for (std::size_t i : part) {
    const auto& u = units[i];
    if (!u.embed) continue;
    if (auto sha = internal::parse_content_sha(u.draft.content_sha)) s.vector_content.insert_or_assign(u.id, *sha);
    s.filters.set(u.id, corpus_name(u.draft.corpus), u.draft.project, u.draft.kind);
  }
  return {};
}

// After a failed store step of a part, with its writer still held: an
// embedded unit whose full-text document is not of its text (absent, or of
// another text or filter values) did not land, so its vector, any document
// it has and then its row come out again; nothing of it is then found half,
// and no document is left without its row. A unit whose document already
// held its text keeps everything, and so does a unit that kept its vector
// (only its row or document was to be written). When the documents cannot
// be read, every new vector of the part comes out and the rows stay (a row
// without a document or vector is found by nothing; the next re-index
// writes what is missing).
void take_back(UnifiedIndex& index, const BatchPlan& plan, PartUnits part, internal::LexicalIndex::Writer& writer) {
  auto& s = index.state();
  std::vector<const BatchUnit*> embedded;
  for (std::size_t i : part)
    if (plan.batch.units[i].embed) embedded.push_back(&plan.batch.units[i]);
  std::vector<std::uint64_t> ids, out, documents_out;
  ids.reserve(embedded.size());
  for (const auto* u : embedded) ids.push_back(u->id);
  auto stored = s.lexical->stored(ids);
  if (stored) {
    for (std::size_t i = 0; i < embedded.size(); ++i) {
      const auto& doc = (*stored)[i];
      const auto& d = embedded[i]->draft;
      const auto text = internal::parse_content_sha(d.content_sha);
      if (doc && text && doc->text == *text && doc->fields == internal::lexical_fields(d.corpus, d.project, d.kind))
        continue;
      out.push_back(embedded[i]->id);
      if (doc) documents_out.push_back(embedded[i]->id);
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
  if (!documents_out.empty()) {
    std::vector<internal::LexicalIndex::Change> gone;
    for (std::uint64_t id : documents_out) gone.push_back({id, nullptr});
    if (!writer.apply(gone)) return;
  }
  (void)delete_unit_row(index, out);
}

// One part, whole: its vectors, then (under the full-text writer lock, taken
// before anything is written) the deletions of the first part (documents
// before their rows), the rows that differ from the stored ones, and the
// documents that differ, in one commit. Rows come before their documents: a
// reader never meets a document without a row, only, for a moment, a row
// whose document is still to come (which nothing finds by its words yet).
// A part that fails before its rows leaves the index as it was; one that
// fails after them is taken back (take_back).
// True when it took the full-text writer lock.
std::expected<bool, RagError> write_part(UnifiedIndex& index, const BatchPlan& plan, PartUnits part,
                                         const ml::EmbeddingRows& vectors, bool first) {
  auto& s = index.state();
  const auto& units = plan.batch.units;

  // Compared on readers, so a rewrite of unchanged units takes no lock of
  // either file.
  std::vector<Unit> rows;
  rows.reserve(part.size());
  for (std::size_t i : part) {
    const auto& [id, d, _] = units[i];
    rows.push_back(Unit{id, d.corpus, d.project, d.kind, d.native_id, d.ord, d.content_sha, plan.model, plan.model_dim,
                        1, unit_excerpt(d.text)});
  }
  auto changed = internal::changed_rows(s, rows);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (changed->size() < rows.size()) {
    std::vector<Unit> kept;
    kept.reserve(changed->size());
    for (std::size_t i : *changed) kept.push_back(std::move(rows[i]));
    rows = std::move(kept);
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(part.size());
  for (std::size_t i : part) ids.push_back(units[i].id);
  auto stored = s.lexical->stored(ids);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<internal::LexicalIndex::Change> docs;
  for (std::size_t j = 0; j < part.size(); ++j) {
    const auto& have = (*stored)[j];
    const UnitDraft& d = units[part[j]].draft;
    if (have && have->text == common::blake3(d.text) &&
        have->fields == internal::lexical_fields(d.corpus, d.project, d.kind))
      continue;
    docs.push_back({units[part[j]].id, &d});
  }
  std::vector<internal::LexicalIndex::Change> gone;
  if (first)
    for (std::uint64_t id : plan.others_out) gone.push_back({id, nullptr});
  const bool delete_rows = first && !plan.batch.delete_rows.empty();
  const bool new_vectors = vectors.size() != 0 || (first && !plan.others_out.empty());
  if (docs.empty() && gone.empty() && rows.empty() && !delete_rows && !new_vectors) return false;

  std::lock_guard lock(s.writer_mu);
  if (s.writer_closed) return std::unexpected(RagError(internal::kIndexClosed));
  std::optional<internal::LexicalIndex::Writer> writer;
  if (!docs.empty() || !gone.empty()) {
    auto taken = s.lexical->writer(plan.wait);
    if (!taken) return std::unexpected(std::move(taken.error()));
    writer.emplace(std::move(*taken));
  }
  RAG_TRY(add_vectors(s, plan, part, vectors, first));
  auto stores = [&]() -> std::expected<void, RagError> {
    if (!gone.empty()) RAG_TRY(writer->apply(gone));
    if (delete_rows) RAG_TRY(delete_unit_row(index, plan.batch.delete_rows));
    RAG_TRY(internal::upsert_units(s, rows));
    if (!docs.empty()) RAG_TRY(writer->apply(docs));
    return {};
  }();
  if (!stores) {
    if (writer) {
      take_back(index, plan, part, *writer);
    } else {
      // No document was to change: the part's new vectors go again.
      std::unique_lock backend(s.backend_mu);
      for (std::size_t i : part) {
        if (!units[i].embed) continue;
        (void)s.backend->remove(units[i].id);
        s.vector_content.erase(units[i].id);
      }
    }
    return std::unexpected(std::move(stores.error()));
  }
  return writer.has_value();
}

// A failed batch, and whether the embedder failed it (its call or a reply
// that does not fit) rather than a store.
struct BatchFailure {
  RagError error;
  bool embedder = false;
};

// write_unit_batch, answering whether any part took the full-text writer
// lock, so a caller writing in several batches leaves a waiting writer of
// another daemon its turn between them too.
std::expected<bool, BatchFailure> write_batch(UnifiedIndex& index, ml::Embedder& embedder, const UnitBatch& batch,
                                              std::stop_token stop) {
  auto& s = index.state();
  if (auto refused = internal::read_only_error(s)) return std::unexpected(BatchFailure{std::move(*refused)});
  BatchPlan plan{batch,
                 {},
                 embedder.model_id(),
                 s.dim <= UINT32_MAX ? static_cast<std::uint32_t>(s.dim) : 384u,
                 internal::WriterWait{stop, batch.keep_waiting_for_writer}};
  {
    std::unordered_set<std::uint64_t> own;
    own.reserve(batch.units.size());
    for (const auto& u : batch.units) own.insert(u.id);
    for (std::uint64_t id : batch.take_out)
      if (!own.contains(id)) plan.others_out.push_back(id);
  }

  // In the order of the stored ids, so each part's transactions touch few
  // pages of each file's B-trees: in draft order (unit ids are hashes) every
  // part would rewrite most of them.
  std::vector<std::size_t> order(batch.units.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return stored_unit_id(batch.units[a].id) < stored_unit_id(batch.units[b].id);
  });
  std::vector<std::size_t> sizes;
  sizes.reserve(order.size());
  for (std::size_t i : order) sizes.push_back(batch.units[i].draft.text.size());
  auto parts = ml::call_ranges(sizes, internal::kUnitsPerTransaction);
  if (parts.empty()) parts.push_back({0, 0});  // the deletions alone

  bool wrote_any = false;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    // Between parts: everything before is whole in every store.
    if (p > 0 && stop.stop_requested()) return std::unexpected(BatchFailure{RagError(kBatchStopped)});
    const auto part = std::span<const std::size_t>(order).subspan(parts[p].begin, parts[p].size());
    // The part's texts to embed, in calls of the worker's bound.
    std::vector<std::size_t> to_embed;
    for (std::size_t i : part)
      if (batch.units[i].embed) to_embed.push_back(i);
    ml::EmbeddingRows vectors;
    std::vector<std::size_t> embed_sizes;
    embed_sizes.reserve(to_embed.size());
    for (std::size_t i : to_embed) embed_sizes.push_back(batch.units[i].draft.text.size());
    for (const auto& call : ml::call_ranges(embed_sizes, ml::kMaxTextsPerCall)) {
      std::vector<std::string> texts;
      texts.reserve(call.size());
      for (std::size_t j = call.begin; j < call.end; ++j) texts.push_back(batch.units[to_embed[j]].draft.text);
      auto got = embed_call(embedder, std::move(texts), call.begin, s.dim, stop);
      if (!got) return std::unexpected(BatchFailure{std::move(got.error()), true});
      append_rows(vectors, std::move(*got));
    }
    auto wrote = write_part(index, plan, part, vectors, p == 0);
    if (!wrote) return std::unexpected(BatchFailure{std::move(wrote.error())});
    wrote_any = wrote_any || *wrote;
    // Another daemon's writer waiting for the lock takes its turn here,
    // instead of finding it taken again at once.
    if (*wrote && p + 1 < parts.size()) std::this_thread::sleep_for(sqlite::kTurnGap);
    VLOG_DEBUG(internal::kRagLogTarget, "wrote a part of the batch",
               log::num("units", static_cast<std::uint64_t>(parts[p].end)),
               log::num("of", static_cast<std::uint64_t>(order.size())));
  }
  return wrote_any;
}

// A failed sync as the retrieval error callers show: the embedder's, or a
// file of the index that cannot be written (busy, read-only, full, gone).
retrieval::RetrievalError sync_error(const RagError& e, bool embedder) {
  if (embedder) return retrieval::RetrievalError::ml(e.message());
  const auto code = internal::writer_busy(e) ? std::errc::device_or_resource_busy : std::errc::io_error;
  return retrieval::RetrievalError::io(retrieval::IoError{std::make_error_code(code), e.message()});
}

}  // namespace

std::expected<void, RagError> write_unit_batch(UnifiedIndex& index, ml::Embedder& embedder, const UnitBatch& batch,
                                               std::stop_token stop) {
  auto written = write_batch(index, embedder, batch, std::move(stop));
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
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
  auto written = write_batch(index, embedder, batch, std::move(stop));
  if (!written) return std::unexpected(sync_error(written.error().error, written.error().embedder));
  return {};
}

namespace {

template <class T>
const T* find_by_id(const std::vector<T>& sorted, std::uint64_t id) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), id, [](const T& t, std::uint64_t v) { return t.id < v; });
  return it != sorted.end() && it->id == id ? &*it : nullptr;
}

bool sorted_contains(const std::vector<std::uint64_t>& sorted, std::uint64_t id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// A unit whose node may be gone from its store: its registry row's kind and
// node.
struct StaleCandidate {
  std::uint64_t id = 0;
  hc::NodeId node;
  std::string kind;
};

// One part of units to take out, whole, under the full-text writer lock:
// their vectors, their documents in one commit, then their rows (so no
// reader meets a document without its row). `pick` chooses, under the lock,
// which of the part's ids go: the check that they may is made there, so no
// write of another daemon slips in between.
std::expected<std::size_t, RagError> remove_part(
    UnifiedIndex& index, std::span<const std::uint64_t> part, const internal::WriterWait& wait,
    const std::function<std::expected<std::vector<std::uint64_t>, RagError>(std::span<const std::uint64_t>)>& pick) {
  auto& s = index.state();
  std::lock_guard lock(s.writer_mu);
  if (s.writer_closed) return std::unexpected(RagError(internal::kIndexClosed));
  auto writer = s.lexical->writer(wait);
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto going = pick(part);
  if (!going) return std::unexpected(std::move(going.error()));
  if (going->empty()) return 0;
  {
    std::unique_lock backend(s.backend_mu);
    for (std::uint64_t id : *going) {
      (void)s.backend->remove(id);
      s.vector_content.erase(id);
    }
  }
  std::vector<internal::LexicalIndex::Change> gone;
  gone.reserve(going->size());
  for (std::uint64_t id : *going) gone.push_back({id, nullptr});
  RAG_TRY(writer->apply(gone));
  RAG_TRY(delete_unit_row(index, *going));
  return going->size();
}

// remove_part over `ids` in parts of kUnitsPerTransaction, leaving another
// daemon's writer its turn between them; a stop between parts ends it with
// kBatchStopped. The number of units taken out.
std::expected<std::size_t, RagError> remove_in_parts(
    UnifiedIndex& index, std::span<const std::uint64_t> ids, const internal::WriterWait& wait,
    const std::function<std::expected<std::vector<std::uint64_t>, RagError>(std::span<const std::uint64_t>)>& pick) {
  std::size_t removed = 0;
  for (std::size_t from = 0; from < ids.size(); from += internal::kUnitsPerTransaction) {
    if (from > 0) {
      if (wait.stop.stop_requested()) return std::unexpected(RagError(kBatchStopped));
      std::this_thread::sleep_for(sqlite::kTurnGap);
    }
    auto n = remove_part(index, ids.subspan(from, std::min(internal::kUnitsPerTransaction, ids.size() - from)), wait,
                         pick);
    if (!n) return std::unexpected(std::move(n.error()));
    removed += *n;
  }
  return removed;
}

}  // namespace

std::expected<ReindexCounts, RagError> reindex_workspace_units(UnifiedIndex& index, ml::Embedder& embedder,
                                                               hc::WorkspaceId workspace,
                                                               const hc::HypergraphStore& store, std::stop_token stop) {
  auto& s = index.state();
  if (auto refused = internal::read_only_error(s)) return std::unexpected(std::move(*refused));
  const std::string project = workspace.to_string();
  const std::string model = embedder.model_id();
  constexpr std::size_t kKinds = std::size(kIndexableNodeKinds);
  auto kind_at = [](std::string_view kind) {
    std::size_t k = 0;
    while (k < kKinds && kind != kIndexableNodeKinds[k]) ++k;
    return k;
  };
  std::optional<hc::HypergraphError> unread[kKinds];  // a row whose id does not read leaves its kind out
  auto stopped = [] { return std::unexpected(RagError(kBatchStopped)); };

  // Every node's unit id, sorted, read from the store on a thread of its own
  // while the index's documents and rows are read here.
  struct Key {
    std::uint64_t unit = 0;
    hc::NodeId node;
    std::uint8_t kind = 0;
    bool odd = false;  // stored under another text than the id's own
  };
  std::vector<Key> keys;
  std::optional<RagError> keys_failure;
  auto read_keys = [&] {
    try {
      auto looked = store.visit_node_keys(workspace, [&](const hc::HypergraphStore::NodeKey& row) {
        const std::size_t k = kind_at(row.kind);
        if (k == kKinds || unread[k]) return !stop.stop_requested();
        auto id = hc::NodeId::parse(row.id);
        if (!id) {
          unread[k] = hc::HypergraphError::invalid_ulid(id.error()).with_row_id(std::string(row.id));
        } else if (row.id[0] > '7' || std::any_of(row.id.begin(), row.id.end(), [](char c) { return c >= 'a'; })) {
          // Not the id's own text: its unit is named by that text.
          keys.push_back(
              {unit_id(Corpus::Workspace, row.kind, id->to_string(), 0), *id, static_cast<std::uint8_t>(k), true});
        } else {
          keys.push_back({unit_id(Corpus::Workspace, row.kind, row.id, 0), *id, static_cast<std::uint8_t>(k), false});
        }
        return !stop.stop_requested();
      });
      if (!looked) {
        keys_failure.emplace(looked.error().message());
        return;
      }
      std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.unit < b.unit; });
    } catch (const std::exception& e) {
      keys_failure.emplace(std::string("reading the workspace's node ids failed: ") + e.what());
    }
  };
  std::jthread keys_thread;
  try {
    keys_thread = std::jthread(read_keys);
  } catch (const std::system_error&) {
    read_keys();  // no thread: in turn
  }

  // What the index holds of the workspace: its documents first, then its
  // rows, so a document seen has its row among those read (rows are written
  // before their documents and deleted after).
  auto documents = s.lexical->documents_of_project(project, stop);
  auto rows = documents ? internal::take_project_rows(s, project, stop)
                        : std::expected<internal::ProjectRows, RagError>(std::unexpected(documents.error()));
  if (keys_thread.joinable()) keys_thread.join();
  if (stop.stop_requested()) return stopped();
  if (!documents) return std::unexpected(std::move(documents.error()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (keys_failure) return std::unexpected(std::move(*keys_failure));

  // A unit keeps its vector when its row holds this model and the text the
  // vector was recorded as embedded from. A workspace node's text never
  // changes (the store is append-only), so a row, vector and document of
  // one text are that node's unit whole; nothing of the node is read.
  // Called under backend_mu, shared.
  auto vector_kept = [&](std::uint64_t id, const internal::RowSummary* row) {
    if (row == nullptr || !row->shape_ok || rows->models[row->model] != model) return false;
    const auto* sha = s.vector_content.find(id);
    return sha != nullptr && *sha == row->sha;
  };

  // The nodes whose units the index lacks in part, by kind, each kind's in
  // the order of their stored unit ids (the order the stores are written
  // in).
  struct Pending {
    std::uint64_t unit = 0;
    hc::NodeId node;
    bool odd = false;
  };
  std::vector<Pending> pending[kKinds];
  ReindexCounts counts;
  std::vector<std::uint64_t> key_units;  // sorted
  key_units.reserve(keys.size());
  {
    // One pass over the keys, the rows and the documents in the order of
    // the ids.
    std::shared_lock lock(s.backend_mu);
    std::size_t r = 0, d = 0;
    for (const auto& key : keys) {
      key_units.push_back(key.unit);
      while (r < rows->rows.size() && rows->rows[r].id < key.unit) ++r;
      while (d < documents->size() && (*documents)[d].id < key.unit) ++d;
      const auto* row = r < rows->rows.size() && rows->rows[r].id == key.unit ? &rows->rows[r] : nullptr;
      const bool whole = vector_kept(key.unit, row) && d < documents->size() && (*documents)[d].id == key.unit &&
                         (*documents)[d].text == row->sha;
      if (whole)
        ++counts.units;
      else
        pending[key.kind].push_back({key.unit, key.node, key.odd});  // its node decides what it lacks
    }
  }
  keys = {};

  // What the index holds of the workspace that no node read stands behind.
  // A document without a row (an earlier version's write cut short, a
  // registry deleted behind the index) is found by nothing a query keeps,
  // and goes. A row (with its document and vector) is a unit whose node may
  // be gone: a store replaced behind the daemon by another copy, a rag/
  // copied from another root. It goes only when its node is not in the
  // store as read after the row was, checked under the writer lock as it
  // goes; a node another daemon appended since (its unit written after it)
  // is there then.
  std::vector<std::uint64_t> rowless;
  std::vector<StaleCandidate> candidates;
  {
    std::vector<std::uint64_t> maybe_rowless, unkeyed;
    for (const auto& row : rows->rows)
      if (!sorted_contains(key_units, row.id)) unkeyed.push_back(row.id);
    std::size_t r = 0;
    for (const auto& doc : *documents) {
      while (r < rows->rows.size() && rows->rows[r].id < doc.id) ++r;
      if (r == rows->rows.size() || rows->rows[r].id != doc.id) maybe_rowless.push_back(doc.id);
    }
    documents = {};
    auto without = internal::ids_without_rows(s, maybe_rowless);
    if (!without) return std::unexpected(std::move(without.error()));
    rowless = std::move(*without);
    // Documents whose row came after the rows were read.
    for (std::uint64_t id : maybe_rowless)
      if (!sorted_contains(key_units, id) && !std::binary_search(rowless.begin(), rowless.end(), id))
        unkeyed.push_back(id);
    std::sort(unkeyed.begin(), unkeyed.end());
    unkeyed.erase(std::unique(unkeyed.begin(), unkeyed.end()), unkeyed.end());
    auto identities = internal::row_identities(s, unkeyed, stop);
    if (!identities) return stop.stop_requested() ? stopped() : std::unexpected(std::move(identities.error()));
    for (auto& row : *identities) {
      // Only units of this workspace's nodes of the kinds indexed here; a
      // row of any other shape is not this start's to judge.
      auto node = hc::NodeId::parse(row.native_id);
      if (row.corpus != corpus_name(Corpus::Workspace) || row.project != project || kind_at(row.kind) == kKinds ||
          !node || node->to_string() != row.native_id || unit_id(Corpus::Workspace, row.kind, row.native_id, 0) != row.id)
        continue;
      candidates.push_back({row.id, *node, std::move(row.kind)});
    }
  }
  std::sort(rowless.begin(), rowless.end());
  key_units = {};

  const internal::WriterWait wait{stop, true};
  if (!rowless.empty()) {
    auto gone = remove_in_parts(index, rowless, wait, [&](std::span<const std::uint64_t> part) {
      // A row written meanwhile keeps its document.
      return internal::ids_without_rows(s, part);
    });
    if (!gone) return std::unexpected(std::move(gone.error()));
  }
  if (!candidates.empty()) {
    std::sort(candidates.begin(), candidates.end(), [](const StaleCandidate& a, const StaleCandidate& b) {
      return stored_unit_id(a.id) < stored_unit_id(b.id);
    });
    std::vector<std::uint64_t> ids;
    ids.reserve(candidates.size());
    for (const auto& c : candidates) ids.push_back(c.id);
    std::size_t next = 0;  // candidates[next] is the first of the part picked
    auto gone = remove_in_parts(index, ids, wait, [&](std::span<const std::uint64_t> part)
                                                      -> std::expected<std::vector<std::uint64_t>, RagError> {
      const auto these = std::span<const StaleCandidate>(candidates).subspan(next, part.size());
      next += part.size();
      std::vector<hc::NodeId> nodes;
      nodes.reserve(these.size());
      for (const auto& c : these) nodes.push_back(c.node);
      auto found = store.nodes_by_ids(nodes);
      // A node row that does not read is there all the same: keep the part.
      if (!found) return std::vector<std::uint64_t>{};
      std::set<std::pair<std::string, std::string>> present;
      for (const auto& n : *found)
        if (n.workspace_id == workspace) present.emplace(n.id.to_string(), n.kind.str());
      std::vector<std::uint64_t> out;
      for (const auto& c : these)
        if (!present.contains({c.node.to_string(), c.kind})) out.push_back(c.id);
      return out;
    });
    if (!gone) return std::unexpected(std::move(gone.error()));
    counts.removed = *gone;
  }
  candidates = {};

  // The nodes whose units the index lacks in part: read, converted and
  // written a part at a time in the order of the stored unit ids, so a start
  // holds one part's nodes and texts however large the workspace.
  std::vector<Pending> all;
  std::vector<std::uint8_t> kind_of;
  {
    std::size_t n = 0;
    for (const auto& p : pending) n += p.size();
    all.reserve(n);
    std::vector<std::pair<std::uint64_t, std::uint8_t>> order;
    order.reserve(n);
    for (std::size_t k = 0; k < kKinds; ++k) {
      for (const auto& p : pending[k]) order.emplace_back(p.unit, static_cast<std::uint8_t>(k));
    }
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return stored_unit_id(a.first) < stored_unit_id(b.first); });
    // Each kind's list is by unit id: find each entry's node there.
    for (auto& p : pending)
      std::sort(p.begin(), p.end(), [](const Pending& a, const Pending& b) { return a.unit < b.unit; });
    kind_of.reserve(n);
    for (const auto& [unit, k] : order) {
      const auto& list = pending[k];
      auto it = std::lower_bound(list.begin(), list.end(), unit,
                                 [](const Pending& p, std::uint64_t u) { return p.unit < u; });
      all.push_back(*it);
      kind_of.push_back(k);
    }
    for (auto& p : pending) p = {};
  }
  auto leave_out = [&](std::size_t k, const hc::HypergraphError& e) {
    // One row that does not read (written by another program) leaves the
    // rest of its kind out; the others are indexed all the same.
    VLOG_WARN(internal::kRagLogTarget, "re-index left out a kind whose nodes do not read",
              log::disp("workspace", project), log::disp("kind", kIndexableNodeKinds[k]),
              log::disp("node", e.row_id()), log::disp("error", e.message()));
  };
  for (std::size_t k = 0; k < kKinds; ++k)
    if (unread[k]) leave_out(k, *unread[k]);

  bool wrote = false;
  // Drafts of `nodes`, written as one batch: a unit whose row holds its
  // text and whose vector was embedded from it keeps its vector.
  auto write_nodes = [&](std::span<const hc::Node> nodes) -> std::expected<void, RagError> {
    UnitBatch batch;
    batch.keep_waiting_for_writer = true;
    for (const auto& node : nodes) {
      const std::size_t k = kind_at(node.kind.str());
      if (node.workspace_id != workspace || k == kKinds || unread[k]) continue;
      auto draft = workspace_unit_drafts(workspace, node);
      if (!draft) continue;
      ++counts.units;
      const std::uint64_t id = unit_id(*draft);
      const auto* row = find_by_id(rows->rows, id);
      const auto sha = internal::parse_content_sha(draft->content_sha);
      bool kept = sha && row && row->sha == *sha;
      if (kept) {
        std::shared_lock lock(s.backend_mu);
        kept = vector_kept(id, row);
      }
      ++(kept ? counts.written : counts.embedded);
      batch.units.push_back({id, std::move(*draft), !kept});
    }
    if (batch.units.empty()) return {};
    if (wrote) std::this_thread::sleep_for(sqlite::kTurnGap);
    auto written = write_batch(index, embedder, batch, stop);
    if (!written) return std::unexpected(std::move(written.error().error));
    wrote = *written;
    return {};
  };
  for (std::size_t from = 0; from < all.size(); from += internal::kUnitsPerTransaction) {
    if (stop.stop_requested()) return stopped();
    const std::size_t end = std::min(all.size(), from + internal::kUnitsPerTransaction);
    std::expected<std::vector<hc::Node>, hc::HypergraphError> nodes = std::vector<hc::Node>{};
    for (;;) {
      std::vector<hc::NodeId> ids;
      ids.reserve(end - from);
      for (std::size_t i = from; i < end; ++i)
        if (!unread[kind_of[i]] && !all[i].odd) ids.push_back(all[i].node);
      if (ids.empty()) break;
      nodes = store.nodes_by_ids(ids);
      if (nodes) break;
      // The row named, if it is one of this part's, says which kind to leave out.
      const auto bad = hc::NodeId::parse(nodes.error().row_id());
      std::size_t k = kKinds;
      for (std::size_t i = from; bad && i < end && k == kKinds; ++i)
        if (all[i].node == *bad && !unread[kind_of[i]]) k = kind_of[i];
      if (k == kKinds) return std::unexpected(RagError(nodes.error().message()));
      leave_out(k, nodes.error());
      unread[k] = std::move(nodes.error());
    }
    if (!nodes) continue;
    RAG_TRY(write_nodes(*nodes));
  }

  // Nodes stored under another text than their id's own (another program's
  // writing) are not found by their id: they are read with their kind, a
  // page at a time, when there are any.
  for (std::size_t k = 0; k < kKinds; ++k) {
    std::set<hc::NodeId> odd;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (kind_of[i] == k && all[i].odd) odd.insert(all[i].node);
    if (odd.empty() || unread[k]) continue;
    std::optional<RagError> failure;
    auto visited = store.visit_nodes_by_kind(workspace, *hc::SchemaKind::make(kIndexableNodeKinds[k]),
                                             [&](std::span<const hc::Node> page) {
                                               if (stop.stop_requested()) return false;
                                               std::vector<hc::Node> these;
                                               for (const auto& n : page)
                                                 if (odd.contains(n.id)) these.push_back(n);
                                               if (auto done = write_nodes(these); !done) failure = done.error();
                                               return !failure;
                                             });
    if (failure) return std::unexpected(std::move(*failure));
    if (stop.stop_requested()) return stopped();
    if (!visited) leave_out(k, visited.error());
  }
  if (stop.stop_requested()) return stopped();
  return counts;
}

std::expected<std::vector<std::string>, RagError> indexed_projects(UnifiedIndex& index) {
  auto& s = index.state();
  auto from_rows = internal::registry_projects(s);
  if (!from_rows) return std::unexpected(std::move(from_rows.error()));
  auto from_documents = s.lexical->projects();
  if (!from_documents) return std::unexpected(std::move(from_documents.error()));
  std::vector<std::string> all = std::move(*from_rows);
  all.insert(all.end(), from_documents->begin(), from_documents->end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

std::expected<std::size_t, RagError> remove_project_units(UnifiedIndex& index, const std::string& project,
                                                          const std::function<bool()>& gone, std::stop_token stop) {
  auto& s = index.state();
  if (auto refused = internal::read_only_error(s)) return std::unexpected(std::move(*refused));
  auto ids = internal::project_row_ids(s, project);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto documents = s.lexical->documents_of_project(project, stop);
  if (!documents) return std::unexpected(stop.stop_requested() ? RagError(kBatchStopped) : std::move(documents.error()));
  for (const auto& d : *documents) ids->push_back(d.id);
  std::sort(ids->begin(), ids->end(),
            [](std::uint64_t a, std::uint64_t b) { return stored_unit_id(a) < stored_unit_id(b); });
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return remove_in_parts(index, *ids, internal::WriterWait{stop, true},
                         [&](std::span<const std::uint64_t> part) -> std::expected<std::vector<std::uint64_t>, RagError> {
                           if (!gone()) return std::vector<std::uint64_t>{};
                           return std::vector<std::uint64_t>(part.begin(), part.end());
                         });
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
