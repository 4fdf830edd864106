#include "velmora_rag/batch_write.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "velmora_common/log.hpp"
#include "velmora_ml/calls.hpp"
#include "velmora_rag/internal/batch_write.hpp"
#include "velmora_rag/internal/embed_call.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_sqlite/wal_upkeep.hpp"

namespace velmora::rag {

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
// one, recorded as of no committed vector row yet. `vectors` holds the
// part's embedded units' vectors in part order. Answers their stored forms
// in that order (none from an index with a calibration, whose codes mean
// nothing elsewhere).
std::expected<std::optional<std::vector<std::uint8_t>>, RagError> add_vectors(internal::IndexState& s,
                                                                              const BatchPlan& plan, PartUnits part,
                                                                              const ml::EmbeddingRows& vectors,
                                                                              bool first) {
  const auto& units = plan.batch.units;
  std::vector<std::uint64_t> ids;
  ids.reserve(part.size());
  for (std::size_t i : part)
    if (units[i].embed) ids.push_back(units[i].id);
  return s.write_dense(
      [&](internal::DenseStores& d) -> std::expected<std::optional<std::vector<std::uint8_t>>, RagError> {
        if (first)
          for (std::uint64_t id : plan.others_out) d.remove(id);
        for (std::uint64_t id : ids) d.remove(id);
        if (ids.empty()) return std::nullopt;
        auto added = d.backend->add(ids, vectors.values);
        if (!added) return std::unexpected(RagError(added.error().message()));
        for (std::size_t i : part) {
          const auto& u = units[i];
          if (!u.embed) continue;
          if (auto sha = internal::parse_content_sha(u.draft.content_sha))
            d.vector_content.insert_or_assign(u.id, *sha, internal::VectorContent::kPendingRow);
          d.filters.set(u.id, corpus_name(u.draft.corpus), u.draft.project, u.draft.kind);
        }
        return d.backend->stored_forms(ids);
      });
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
  auto& s = internal::state_of(index);
  std::vector<const BatchUnit*> embedded;
  for (std::size_t i : part)
    if (plan.batch.units[i].embed) embedded.push_back(&plan.batch.units[i]);
  std::vector<std::uint64_t> ids, out, documents_out;
  ids.reserve(embedded.size());
  for (const auto* u : embedded) ids.push_back(u->id);
  auto stored = s.lexical().stored(ids);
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
  s.write_dense([&](internal::DenseStores& d) {
    for (std::uint64_t id : out) d.remove(id);
  });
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
  auto& s = internal::state_of(index);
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
  std::vector<bool> row_changed(part.size(), false);
  for (std::size_t j : *changed) row_changed[j] = true;
  std::vector<std::uint64_t> ids;
  ids.reserve(part.size());
  for (std::size_t i : part) ids.push_back(units[i].id);
  auto stored = s.lexical().stored(ids);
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
  if (docs.empty() && gone.empty() && changed->empty() && !delete_rows && !new_vectors) return false;

  return s.with_full_text_queue([&](internal::FullTextQueue& queue) -> std::expected<bool, RagError> {
    if (queue.closed) return std::unexpected(RagError(RagErrc::closed, internal::kIndexClosed));
    std::optional<internal::LexicalIndex::Writer> writer;
    if (!docs.empty() || !gone.empty()) {
      auto taken = s.lexical().writer(plan.wait);
      if (!taken) return std::unexpected(std::move(taken.error()));
      writer.emplace(std::move(*taken));
    }
    auto forms = add_vectors(s, plan, part, vectors, first);
    if (!forms) return std::unexpected(std::move(forms.error()));

    // The registry's part of each unit, in one transaction: its vector row
    // when it was embedded, its units row when it differs.
    std::vector<internal::UnitWrite> writes;
    writes.reserve(part.size());
    std::vector<internal::ContentDigest> shas(part.size());
    std::size_t embedding = 0;
    for (std::size_t i : part) embedding += units[i].embed ? 1 : 0;
    const std::size_t per = *forms && embedding != 0 ? (*forms)->size() / embedding : 0;
    for (std::size_t j = 0, embedded = 0; j < part.size(); ++j) {
      const auto& u = units[part[j]];
      internal::UnitWrite w;
      if (row_changed[j]) w.row = &rows[j];
      if (u.embed) {
        const auto sha = internal::parse_content_sha(u.draft.content_sha);
        if (*forms && sha) {
          shas[j] = *sha;
          w.vector =
              internal::VectorRow{u.id, shas[j], std::span<const std::uint8_t>(**forms).subspan(embedded * per, per)};
        }
        ++embedded;
      }
      if (w.row || w.vector) writes.push_back(w);
    }
    std::unordered_set<std::uint64_t> landed;  // units whose vector row is committed
    auto committed = [&](std::span<const std::pair<std::size_t, std::int64_t>> seqs) {
      s.write_dense([&](internal::DenseStores& d) {
        for (const auto& [w, seq] : seqs) d.vector_content.committed(writes[w].vector->id, seq);
      });
      s.own_rows_committed(seqs.front().second, seqs.back().second);
      for (const auto& [w, _] : seqs) landed.insert(writes[w].vector->id);
    };
    auto stores = [&]() -> std::expected<void, RagError> {
      if (!gone.empty()) RAG_TRY(writer->apply(gone));
      if (delete_rows) RAG_TRY(delete_unit_row(index, plan.batch.delete_rows));
      RAG_TRY(internal::upsert_units(s, writes, committed));
      if (!docs.empty()) RAG_TRY(writer->apply(docs));
      return {};
    }();
    if (!stores) {
      if (writer) {
        take_back(index, plan, part, *writer);
      } else {
        // No document was to change: the part's new vectors whose rows did
        // not land go again.
        s.write_dense([&](internal::DenseStores& d) {
          for (std::size_t i : part)
            if (units[i].embed && !landed.contains(units[i].id)) d.remove(units[i].id);
        });
      }
      // A vector kept whose row did not land is of no row: a later one of
      // its unit replaces it.
      s.write_dense([&](internal::DenseStores& d) {
        for (std::size_t i : part)
          if (units[i].embed) d.vector_content.committed(units[i].id, 0);
      });
      return std::unexpected(std::move(stores.error()));
    }
    return writer.has_value();
  });
}

}  // namespace

namespace internal {

std::expected<bool, RagError> write_batch(UnifiedIndex& index, ml::Embedder& embedder, const UnitBatch& batch,
                                          std::stop_token stop) {
  auto& s = internal::state_of(index);
  if (auto refused = s.read_only_error()) return std::unexpected(std::move(*refused));
  BatchPlan plan{batch,
                 {},
                 embedder.model_id(),
                 s.dim() <= UINT32_MAX ? static_cast<std::uint32_t>(s.dim()) : 384u,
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
    if (p > 0 && stop.stop_requested()) return std::unexpected(RagError(RagErrc::stopped, kBatchStopped));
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
      auto got = embed_call(embedder, std::move(texts), call.begin, s.dim(), stop);
      if (!got) return std::unexpected(std::move(got.error()));
      append_rows(vectors, std::move(*got));
    }
    auto wrote = write_part(index, plan, part, vectors, p == 0);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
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

}  // namespace internal

std::expected<void, RagError> write_unit_batch(UnifiedIndex& index, ml::Embedder& embedder, const UnitBatch& batch,
                                               std::stop_token stop) {
  auto written = internal::write_batch(index, embedder, batch, std::move(stop));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace velmora::rag
