#include "velmora_rag/query.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "velmora_rag/internal/change_log.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/ml_error.hpp"

namespace velmora::rag {

using internal::IndexState;
using internal::Stmt;

namespace {

std::uint32_t to_u32(std::int64_t v) { return v < 0 || v > UINT32_MAX ? 0u : static_cast<std::uint32_t>(v); }

// Filter values in statement order: corpus, project, kind.
std::vector<std::string> filter_values(const RagQuery& q) {
  std::vector<std::string> v;
  if (q.corpus) v.emplace_back(corpus_name(*q.corpus));
  if (q.project) v.push_back(*q.project);
  if (q.kind) v.push_back(*q.kind);
  return v;
}

std::string filter_sql(const RagQuery& q) {
  std::string sql;
  if (q.corpus) sql += " AND corpus = ?";
  if (q.project) sql += " AND project = ?";
  if (q.kind) sql += " AND kind = ?";
  return sql;
}

std::expected<std::vector<std::uint64_t>, RagError> allowlist(IndexState& s, const RagQuery& q) {
  const std::string sql = "SELECT id FROM units WHERE 1=1" + filter_sql(q) + " ORDER BY id";
  const auto values = filter_values(q);
  std::lock_guard lock(s.registry_mu);
  auto st = Stmt::prepare(s.registry.get(), sql);
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::size_t i = 0; i < values.size(); ++i) RAG_TRY(st->bind_text(static_cast<int>(i + 1), values[i]));
  std::vector<std::uint64_t> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    ids.push_back(loaded_unit_id(st->column_int64(0)));
  }
  return ids;
}

// Brings the filter table up to the registry's last commit, reading again
// only the rows its change log names since the table's own entry.
std::expected<void, RagError> follow_filters(IndexState& s, const internal::TrackedBackend& tracked) {
  std::lock_guard lock(s.filters_follow_mu);
  auto reader = s.registry_readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto tx = internal::ReadTransaction::begin(reader->get());
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto window = internal::read_log_window(reader->get(), internal::kRegistryLog,
                                          s.filters.loaded() ? std::optional(s.filters.seq()) : std::nullopt);
  if (!window) return std::unexpected(std::move(window.error()));
  if (window->whole || window->keys.size() > 65536) {
    const auto vector_ids = tracked.slot_ids();
    return s.filters.load(reader->get(), vector_ids, window->newest);
  }
  if (window->keys.empty()) return {};
  return s.filters.refresh(reader->get(), window->keys, window->newest);
}

// The filter's ids that the backend stores. With the backend the index
// opened, the filter table answers both the statement and `contains`;
// otherwise the statement runs and each id is asked. Called under the
// backend lock (shared).
std::expected<std::vector<std::uint64_t>, RagError> candidate_ids(IndexState& s, const RagQuery& q) {
  auto by_statement = [&]() -> std::expected<std::vector<std::uint64_t>, RagError> {
    auto ids = allowlist(s, q);
    if (!ids) return ids;
    std::erase_if(*ids, [&](std::uint64_t id) { return !s.backend->contains(id); });
    return ids;
  };
  auto* tracked = dynamic_cast<internal::TrackedBackend*>(s.backend.get());
  if (tracked == nullptr) return by_statement();
  RAG_TRY(follow_filters(s, *tracked));
  internal::UnitFilterTable::Filter f;
  if (q.corpus) f.corpus = std::string(corpus_name(*q.corpus));
  f.project = q.project;
  f.kind = q.kind;
  if (auto ids = s.filters.allowed(f)) return std::move(*ids);
  return by_statement();
}

std::expected<std::vector<std::uint64_t>, RagError> lexical_ids(IndexState& s, const RagQuery& q, std::size_t k) {
  const std::string expr = lexical_match_expression(q.text);
  if (expr.empty()) return std::vector<std::uint64_t>{};
  // The same list as the statement below, without scoring each match
  // through the table's B-trees.
  const auto words = internal::lexical_query_words(q.text);
  internal::LexicalMemory::Filter filter;
  if (q.corpus) filter.corpus = std::string(corpus_name(*q.corpus));
  filter.project = q.project;
  filter.kind = q.kind;
  auto fast = internal::search_lexical_memory(s, words, filter, k);
  if (!fast) return std::unexpected(std::move(fast.error()));
  if (*fast) return std::move(**fast);
  // rowid is the unit id's bits; it only settles ties in relevance.
  const std::string sql = "SELECT id FROM units_fts WHERE units_fts MATCH ?" + filter_sql(q) +
                          " ORDER BY bm25(units_fts), rowid LIMIT ?";
  const auto values = filter_values(q);
  auto reader = s.readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto st = Stmt::prepare(reader->get(), sql);
  if (!st) return std::unexpected(std::move(st.error()));
  int p = 1;
  RAG_TRY(st->bind_text(p++, expr));
  for (const auto& v : values) RAG_TRY(st->bind_text(p++, v));
  RAG_TRY(st->bind_int64(p, static_cast<std::int64_t>(k)));
  std::vector<std::uint64_t> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto text = st->column_text(0);
    if (!text) continue;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
    if (ec == std::errc() && end == text->data() + text->size() && !text->empty()) ids.push_back(id);
  }
  return ids;
}

// The row of each id as a hit (score 0), in the order of `ids`; none for an
// id without a row or whose row's columns do not read as a hit's. Any other
// failure to read a row is SQLite's error. Takes the registry mutex.
std::expected<std::vector<std::optional<RagHit>>, RagError> fetch_rows(IndexState& s,
                                                                      std::span<const std::uint64_t> ids) {
  std::vector<std::optional<RagHit>> out(ids.size());
  if (ids.empty()) return out;
  std::lock_guard lock(s.registry_mu);
  auto st = Stmt::prepare(s.registry.get(),
                          "SELECT id, corpus, project, kind, native_id, ord, content_sha, model, model_dim, model_ver, "
                          "excerpt FROM units WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));

  for (std::size_t i = 0; i < ids.size(); ++i) {
    st->reset();
    RAG_TRY(st->bind_int64(1, stored_unit_id(ids[i])));
    auto row = st->step();
    // Busy, I/O or a damaged file fail the fetch: a hit left out for it
    // would read as a smaller answer.
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) continue;
    if (st->column_type(0) != SQLITE_INTEGER || st->column_type(5) != SQLITE_INTEGER ||
        st->column_type(8) != SQLITE_INTEGER || st->column_type(9) != SQLITE_INTEGER)
      continue;
    auto corpus_text = st->column_text(1);
    if (!corpus_text) continue;
    auto corpus = parse_corpus(*corpus_text);
    if (!corpus) continue;
    std::optional<std::string> project;
    if (st->column_type(2) != SQLITE_NULL) {
      project = st->column_text(2);
      if (!project) continue;
    }
    auto kind = st->column_text(3);
    auto native = st->column_text(4);
    auto excerpt = st->column_text(10);
    if (!kind || !native || !st->column_text(6) || !st->column_text(7) || !excerpt) continue;
    out[i] = RagHit{*corpus, std::move(project), std::move(*kind), std::move(*native), to_u32(st->column_int64(5)),
                    std::move(*excerpt), 0.0f};
  }
  st->reset();
  return out;
}

}  // namespace

bool compare_fused(const std::unordered_map<std::uint64_t, double>& fused, std::uint64_t a, std::uint64_t b) {
  const double fa = fused.at(a);
  const double fb = fused.at(b);
  if (fa > fb) return true;
  if (fa < fb) return false;
  return a < b;  // equal, or not comparable
}

std::expected<std::vector<RagHit>, RagError> query_unified_index(UnifiedIndex& index, ml::Embedder& embedder,
                                                                 const RagQuery& query, std::stop_token stop) {
  // A limit of 0 would reach neither search usefully; an unbounded one would
  // size the lists and SQLite's LIMIT from the caller's number.
  if (query.k == 0) return std::vector<RagHit>{};
  const std::size_t k = std::min(query.k, kMaxQueryK);
  auto& s = index.state();

  auto vectors = embedder.embed_query({query.text}, std::move(stop));
  if (!vectors) return std::unexpected(internal::from_ml(vectors.error()));
  if (vectors->empty()) return std::unexpected(RagError("embedder returned no vector"));
  const std::vector<float>& qv = vectors->front();
  // The ML worker's vectors are not checked on arrival; the dense search must
  // not see a vector of another length or with a non-finite value.
  if (qv.size() != s.dim)
    return std::unexpected(RagError("query vector has " + std::to_string(qv.size()) + " values; the index holds " +
                                    std::to_string(s.dim)));
  for (std::size_t j = 0; j < qv.size(); ++j)
    if (!std::isfinite(qv[j]))
      return std::unexpected(RagError("query vector holds a non-finite value at " + std::to_string(j)));

  const bool filtered = query.corpus || query.project || query.kind;
  auto dense_search = [&](std::size_t want) -> std::expected<retrieval::SearchResult, RagError> {
    retrieval::SearchResult dense;
    std::shared_lock lock(s.backend_mu);
    if (filtered) {
      auto ids = candidate_ids(s, query);
      if (!ids) return std::unexpected(std::move(ids.error()));
      if (!ids->empty()) dense = s.backend->search_filtered(qv, want, *ids);
    } else if (!s.backend->is_empty()) {
      dense = s.backend->search(qv, want);
    }
    return dense;
  };

  // A vector or document whose unit has no row (a write cut short, a row
  // deleted behind the index) is passed over, and each list is searched
  // deeper until it holds k units with rows or runs out.
  std::unordered_set<std::uint64_t> rowless;
  std::size_t dense_want = k, lexical_want = k;
  for (;;) {
    auto dense = dense_search(dense_want);
    if (!dense) return std::unexpected(std::move(dense.error()));
    const bool dense_done = dense->ids.size() < dense_want;
    {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < dense->ids.size() && kept < k; ++i) {
        if (rowless.contains(dense->ids[i])) continue;
        dense->ids[kept] = dense->ids[i];
        dense->scores[kept] = dense->scores[i];
        ++kept;
      }
      dense->ids.resize(kept);
      dense->scores.resize(kept);
    }

    std::vector<std::uint64_t> order;
    std::vector<float> scores;
    bool lexical_done = true;
    if (!query.hybrid) {
      order = std::move(dense->ids);
      scores = std::move(dense->scores);
    } else {
      auto lexical = lexical_ids(s, query, lexical_want);
      if (!lexical) return std::unexpected(std::move(lexical.error()));
      lexical_done = lexical->size() < lexical_want;
      std::erase_if(*lexical, [&](std::uint64_t id) { return rowless.contains(id); });
      if (lexical->size() > k) lexical->resize(k);

      std::unordered_map<std::uint64_t, double> fused;
      fused.reserve(dense->ids.size() + lexical->size());
      for (const auto* list : {&dense->ids, &*lexical})
        for (std::size_t i = 0; i < list->size(); ++i) fused[(*list)[i]] += 1.0 / (static_cast<double>(i) + 61.0);

      order.reserve(fused.size());
      for (const auto& [id, _] : fused) order.push_back(id);
      std::sort(order.begin(), order.end(),
                [&](std::uint64_t a, std::uint64_t b) { return compare_fused(fused, a, b); });
      if (order.size() > k) order.resize(k);
      scores.resize(order.size());
      for (std::size_t p = 0; p < scores.size(); ++p)
        scores[p] = static_cast<float>(1.0 / (static_cast<double>(p) + 1.0));
    }

    auto rows = fetch_rows(s, order);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const std::size_t before = rowless.size();
    for (std::size_t i = 0; i < order.size(); ++i)
      if (!(*rows)[i]) rowless.insert(order[i]);
    if (rowless.size() == before) {
      std::vector<RagHit> hits;
      hits.reserve(order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        hits.push_back(std::move(*(*rows)[i]));
        hits.back().score = scores[i];
      }
      return hits;
    }
    // Again without the ids passed over (each round passes over at least
    // one more), at least deep enough for all of them to sit above the k
    // wanted, and doubling, so a cluster of them costs few searches.
    if (!dense_done) dense_want = std::max(2 * dense_want, k + rowless.size());
    if (!lexical_done) lexical_want = std::max(2 * lexical_want, k + rowless.size());
  }
}

std::expected<std::vector<RagHit>, RagError> fetch_units_by_ids(UnifiedIndex& index,
                                                                std::span<const std::uint64_t> ids,
                                                                std::span<const float> scores) {
  std::unordered_map<std::uint64_t, float> score_of;
  const std::size_t paired = std::min(ids.size(), scores.size());
  score_of.reserve(paired);
  for (std::size_t i = 0; i < paired; ++i) score_of[ids[i]] = scores[i];

  auto rows = fetch_rows(index.state(), ids);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<RagHit> hits;
  hits.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!(*rows)[i]) continue;
    hits.push_back(std::move(*(*rows)[i]));
    auto sc = score_of.find(ids[i]);
    hits.back().score = sc != score_of.end() ? sc->second : 0.0f;
  }
  return hits;
}

}  // namespace velmora::rag
