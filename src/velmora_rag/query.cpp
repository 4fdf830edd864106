#include "velmora_rag/query.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "velmora_common/log.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/ml_error.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/internal/words.hpp"

namespace velmora::rag {

using internal::IndexState;
using internal::Stmt;

namespace {

std::uint32_t to_u32(std::int64_t v) { return v < 0 || v > UINT32_MAX ? 0u : static_cast<std::uint32_t>(v); }

// The filter's ids that the backend stores, from the filter table. Called
// under the backend lock (shared).
std::vector<std::uint64_t> candidate_ids(IndexState& s, const RagQuery& q) {
  internal::UnitFilterTable::Filter f;
  if (q.corpus) f.corpus = std::string(corpus_name(*q.corpus));
  f.project = q.project;
  f.kind = q.kind;
  return s.filters.allowed(f);
}

// Whether a hit's row matches the query's filter: a vector's filter values
// are those of its unit when the vector was added or loaded, and another
// process may have written the row anew since.
bool row_matches(const RagHit& hit, const RagQuery& q) {
  if (q.corpus && hit.corpus != *q.corpus) return false;
  if (q.project && (!hit.project || *hit.project != *q.project)) return false;
  if (q.kind && hit.kind != *q.kind) return false;
  return true;
}

// The row of each id as a hit (score 0), in the order of `ids`; none for an
// id without a row or whose row's columns do not read as a hit's. Any other
// failure to read a row is SQLite's error. Takes the registry mutex.
std::expected<std::vector<std::optional<RagHit>>, RagError> fetch_rows(IndexState& s,
                                                                       std::span<const std::uint64_t> ids) {
  std::vector<std::optional<RagHit>> out(ids.size());
  if (ids.empty()) return out;
  std::lock_guard lock(s.registry_mu);
  auto st = internal::prepare(s.registry,
                              "SELECT id, corpus, project, kind, native_id, ord, content_sha, model, model_dim, "
                              "model_ver, excerpt FROM units WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));

  for (std::size_t i = 0; i < ids.size(); ++i) {
    st->reset();
    RAG_SQL(st->bind_int64(1, stored_unit_id(ids[i])));
    auto row = st->step();
    // Busy, I/O or a damaged file fail the fetch: a hit left out for it
    // would read as a smaller answer.
    if (!row) return std::unexpected(internal::rag_error(row.error()));
    if (!*row) continue;
    constexpr auto kInteger = sqlite::Type::integer;
    if (st->column_type(0) != kInteger || st->column_type(5) != kInteger || st->column_type(8) != kInteger ||
        st->column_type(9) != kInteger)
      continue;
    auto corpus_text = internal::text_column(*st, 1);
    if (!corpus_text) continue;
    auto corpus = parse_corpus(*corpus_text);
    if (!corpus) continue;
    std::optional<std::string> project;
    if (st->column_type(2) != sqlite::Type::null) {
      project = internal::text_column(*st, 2);
      if (!project) continue;
    }
    auto kind = internal::text_column(*st, 3);
    auto native = internal::text_column(*st, 4);
    auto excerpt = internal::text_column(*st, 10);
    if (!kind || !native || !internal::text_column(*st, 6) || !internal::text_column(*st, 7) || !excerpt) continue;
    out[i] = RagHit{*corpus,
                    std::move(project),
                    std::move(*kind),
                    std::move(*native),
                    to_u32(st->column_int64(5)),
                    std::move(*excerpt),
                    0.0f};
  }
  st->reset();
  return out;
}

}  // namespace

std::expected<std::vector<std::uint64_t>, RagError> internal::lexical_list(IndexState& s, const RagQuery& q,
                                                                           std::size_t k) {
  const auto terms = internal::lexical_terms(q.text);
  if (terms.empty()) return std::vector<std::uint64_t>{};
  internal::LexicalIndex::Filter filter;
  if (q.corpus) filter.corpus = std::string(corpus_name(*q.corpus));
  filter.project = q.project;
  filter.kind = q.kind;
  auto search = s.lexical->search(terms, filter, k);
  if (!search) return std::unexpected(std::move(search.error()));
  std::vector<std::uint64_t> ids;
  ids.reserve(search->found.size());
  for (const auto& f : search->found) ids.push_back(f.id);
  return ids;
}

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
  if (filtered && s.filters_failure) return std::unexpected(*s.filters_failure);
  auto dense_search = [&](std::size_t want) -> retrieval::SearchResult {
    retrieval::SearchResult dense;
    std::shared_lock lock(s.backend_mu);
    if (filtered) {
      const auto ids = candidate_ids(s, query);
      if (!ids.empty()) dense = s.backend->search_filtered(qv, want, ids);
    } else if (!s.backend->is_empty()) {
      dense = s.backend->search(qv, want);
    }
    return dense;
  };

  // A vector or document whose unit has no row (a row deleted behind the
  // index, a unit another daemon is taking out) is passed over, and a list
  // left with fewer than k units with rows is searched deeper, until it
  // holds k or runs out. The start-up sweeps away what an earlier version
  // left without rows, so a second round is rare.
  std::unordered_set<std::uint64_t> rowless, stale;
  std::unordered_map<std::uint64_t, RagHit> hit_of;
  std::size_t dense_want = k, lexical_want = k;
  // A list is searched again only when it is to go deeper.
  std::size_t dense_searched = 0, lexical_searched = 0;
  retrieval::SearchResult dense_found;
  std::vector<std::uint64_t> lexical_found;
  for (;;) {
    // The two searches share nothing: the lexical one runs on a thread of
    // its own meanwhile (inline when none can be started).
    const bool search_lexical = query.hybrid && lexical_searched != lexical_want;
    std::vector<std::uint64_t> searched;
    std::optional<RagError> lexical_failure;
    auto lexical_search = [&s, &query, &searched, &lexical_failure, want = lexical_want] {
      // Nothing thrown leaves the thread: it is the query's failure.
      try {
        auto found = internal::lexical_list(s, query, want);
        if (found)
          searched.swap(*found);
        else
          lexical_failure.emplace(std::move(found.error()));
      } catch (const std::exception& e) {
        lexical_failure.emplace(std::string("the full-text search failed: ") + e.what());
      } catch (...) {
        lexical_failure.emplace("the full-text search failed");
      }
      if (lexical_failure)
        VLOG_WARN(internal::kRagLogTarget, "full-text search failed", log::disp("error", lexical_failure->message()));
    };
    std::jthread lexical_thread;
    bool lexical_inline = search_lexical;
    if (search_lexical) {
      try {
        lexical_thread = std::jthread(lexical_search);
        lexical_inline = false;
      } catch (const std::system_error&) {
      }
    }
    if (dense_searched != dense_want) {
      dense_found = dense_search(dense_want);
      dense_searched = dense_want;
    }
    if (lexical_thread.joinable()) lexical_thread.join();
    if (lexical_inline) lexical_search();
    auto dense = dense_found;
    const bool dense_done = dense.ids.size() < dense_want;
    bool lexical_done = true;
    if (query.hybrid) {
      if (search_lexical) {
        if (lexical_failure) return std::unexpected(std::move(*lexical_failure));
        lexical_found.swap(searched);
        lexical_searched = lexical_want;
      }
      lexical_done = lexical_found.size() < lexical_want;
    }
    std::vector<std::uint64_t> lexical = lexical_found;

    std::vector<std::uint64_t> unread;
    for (const auto* list : {&dense.ids, &lexical})
      for (std::uint64_t id : *list)
        if (!rowless.contains(id) && !hit_of.contains(id)) unread.push_back(id);
    std::sort(unread.begin(), unread.end());
    unread.erase(std::unique(unread.begin(), unread.end()), unread.end());
    auto rows = fetch_rows(s, unread);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (std::size_t i = 0; i < unread.size(); ++i) {
      if ((*rows)[i])
        hit_of.emplace(unread[i], std::move(*(*rows)[i]));
      else
        rowless.insert(unread[i]);
    }
    // A dense hit whose row no longer matches the filter counts as one
    // without a row. (The lexical list matched the documents' own values.)
    if (filtered)
      for (std::uint64_t id : dense.ids)
        if (auto it = hit_of.find(id); it != hit_of.end() && !row_matches(it->second, query)) stale.insert(id);

    // Each list without its row-less ids, cut to k.
    {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < dense.ids.size() && kept < k; ++i) {
        if (rowless.contains(dense.ids[i]) || stale.contains(dense.ids[i])) continue;
        dense.ids[kept] = dense.ids[i];
        dense.scores[kept] = dense.scores[i];
        ++kept;
      }
      dense.ids.resize(kept);
      dense.scores.resize(kept);
    }
    std::erase_if(lexical, [&](std::uint64_t id) { return rowless.contains(id); });
    if (lexical.size() > k) lexical.resize(k);
    const bool dense_short = !dense_done && dense.ids.size() < k;
    const bool lexical_short = !lexical_done && lexical.size() < k;
    if (dense_short || lexical_short) {
      // Deep enough for every id passed over to sit above the k wanted, and
      // doubling, so a cluster of them costs few searches.
      if (dense_short) dense_want = std::max(2 * dense_want, k + rowless.size() + stale.size());
      if (lexical_short) lexical_want = std::max(2 * lexical_want, k + rowless.size());
      continue;
    }

    std::vector<std::uint64_t> order;
    std::vector<float> scores;
    if (!query.hybrid) {
      order = std::move(dense.ids);
      scores = std::move(dense.scores);
    } else {
      std::unordered_map<std::uint64_t, double> fused;
      fused.reserve(dense.ids.size() + lexical.size());
      for (const auto* list : {&dense.ids, &lexical})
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
    std::vector<RagHit> hits;
    hits.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      hits.push_back(hit_of.at(order[i]));
      hits.back().score = scores[i];
    }
    return hits;
  }
}

std::expected<std::vector<RagHit>, RagError> fetch_units_by_ids(UnifiedIndex& index, std::span<const std::uint64_t> ids,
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
