#include "velmora_rag/query.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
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

}  // namespace

namespace internal {

std::expected<bool, RagError> follow_filters(IndexState& s, const TrackedBackend& tracked,
                                             std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(s.filters_follow_mu);
  auto reader = s.registry_readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  sqlite3* db = reader->get();
  for (;;) {
    if (s.registry_readers.closing()) return std::unexpected(RagError(kIndexClosed));
    if (s.filters_load) {
      auto tx = ReadTransaction::begin(db);
      if (!tx) return std::unexpected(std::move(tx.error()));
      auto done = UnitFilterTable::load_part(db, *s.filters_load, kCatchUpRows);
      if (!done) {
        s.filters_load.reset();
        return std::unexpected(std::move(done.error()));
      }
      if (*done) {
        s.filters.install(std::move(*s.filters_load), tracked.slot_ids());
        s.filters_load.reset();
      }
    } else {
      // The log entries and the rows read again are of one commit.
      auto tx = ReadTransaction::begin(db);
      if (!tx) return std::unexpected(std::move(tx.error()));
      auto window = read_log_window(db, kRegistryLog, s.filters.loaded() ? std::optional(s.filters.seq()) : std::nullopt,
                                    kCatchUpRows);
      if (!window) return std::unexpected(std::move(window.error()));
      if (window->whole) {
        s.filters.reset();
        s.filters_load.emplace(window->newest);
      } else {
        if (!window->keys.empty() || window->last != s.filters.seq())
          RAG_TRY(s.filters.refresh(db, window->keys, window->last));
        if (!window->more) return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace internal

namespace {

// The filter's ids that the backend stores. With the filter table current,
// it answers both the statement and `contains`; otherwise the statement runs
// and each id is asked. Called under the backend lock (shared).
std::expected<std::vector<std::uint64_t>, RagError> candidate_ids(IndexState& s, const RagQuery& q,
                                                                  bool filters_current) {
  if (filters_current) {
    internal::UnitFilterTable::Filter f;
    if (q.corpus) f.corpus = std::string(corpus_name(*q.corpus));
    f.project = q.project;
    f.kind = q.kind;
    if (auto ids = s.filters.allowed(f)) return std::move(*ids);
  }
  auto ids = allowlist(s, q);
  if (!ids) return ids;
  std::erase_if(*ids, [&](std::uint64_t id) { return !s.backend->contains(id); });
  return ids;
}

// The top k documents of units that have a registry row. From the in-memory
// copy when it is current and the filter table can tell rows; otherwise from
// the file, which filters on the registry's rows through the attached file.
std::expected<std::vector<std::uint64_t>, RagError> lexical_ids(IndexState& s, const RagQuery& q, std::size_t k,
                                                                bool filters_current,
                                                                std::chrono::steady_clock::time_point deadline) {
  const std::string expr = lexical_match_expression(q.text);
  if (expr.empty()) return std::vector<std::uint64_t>{};
  if (filters_current) {
    // The same list as the statement below, without scoring each match
    // through the table's B-trees.
    const auto words = internal::lexical_query_words(q.text);
    internal::LexicalMemory::Filter filter;
    if (q.corpus) filter.corpus = std::string(corpus_name(*q.corpus));
    filter.project = q.project;
    filter.kind = q.kind;
    const internal::LexicalMemory::HasRow has_row = [&](std::uint64_t id) { return s.filters.has_row(id); };
    auto fast = internal::search_lexical_memory(s, words, filter, k, &has_row, deadline);
    if (!fast) return std::unexpected(std::move(fast.error()));
    if (*fast) return std::move(**fast);
  }
  // rowid is the unit id's bits; it only settles ties in relevance.
  const std::string sql = "SELECT id FROM units_fts WHERE units_fts MATCH ?" + filter_sql(q) +
                          " AND EXISTS (SELECT 1 FROM registry.units WHERE registry.units.id = units_fts.rowid)"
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
  if (filtered || query.hybrid) {
    s.last_query_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
    internal::catch_up_in_background(s);
  }
  // The in-memory copies are brought up to their files for a bounded time;
  // a query that finds one still behind reads the file instead.
  const auto deadline = std::chrono::steady_clock::now() + internal::kCatchUpTime;
  bool filters_current = false;
  auto dense_search = [&](std::size_t want) -> std::expected<retrieval::SearchResult, RagError> {
    retrieval::SearchResult dense;
    std::shared_lock lock(s.backend_mu);
    if (filtered || query.hybrid) {
      if (const auto* tracked = dynamic_cast<const internal::TrackedBackend*>(s.backend.get())) {
        auto current = internal::follow_filters(s, *tracked, deadline);
        if (!current) return std::unexpected(std::move(current.error()));
        filters_current = *current;
      }
    }
    if (filtered) {
      auto ids = candidate_ids(s, query, filters_current);
      if (!ids) return std::unexpected(std::move(ids.error()));
      if (!ids->empty()) dense = s.backend->search_filtered(qv, want, *ids);
    } else if (!s.backend->is_empty()) {
      dense = s.backend->search(qv, want);
    }
    return dense;
  };

  // A vector or document whose unit has no row (a write cut short, a row
  // deleted behind the index) is passed over, and a list left with fewer
  // than k units with rows is searched deeper, until it holds k or runs out.
  // Every id a round meets has its row read, so each round passes over all
  // the row-less ids in its lists; the lexical list leaves them out already.
  std::unordered_set<std::uint64_t> rowless;
  std::unordered_map<std::uint64_t, RagHit> hit_of;
  std::size_t dense_want = k, lexical_want = k;
  for (;;) {
    auto dense = dense_search(dense_want);
    if (!dense) return std::unexpected(std::move(dense.error()));
    const bool dense_done = dense->ids.size() < dense_want;
    std::vector<std::uint64_t> lexical;
    bool lexical_done = true;
    if (query.hybrid) {
      auto found = lexical_ids(s, query, lexical_want, filters_current, deadline);
      if (!found) return std::unexpected(std::move(found.error()));
      lexical = std::move(*found);
      lexical_done = lexical.size() < lexical_want;
    }

    std::vector<std::uint64_t> unread;
    for (const auto* list : {&dense->ids, &lexical})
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

    // Each list without its row-less ids, cut to k.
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
    std::erase_if(lexical, [&](std::uint64_t id) { return rowless.contains(id); });
    if (lexical.size() > k) lexical.resize(k);
    const bool dense_short = !dense_done && dense->ids.size() < k;
    const bool lexical_short = !lexical_done && lexical.size() < k;
    if (dense_short || lexical_short) {
      // Deep enough for every id passed over to sit above the k wanted, and
      // doubling, so a cluster of them costs few searches.
      if (dense_short) dense_want = std::max(2 * dense_want, k + rowless.size());
      if (lexical_short) lexical_want = std::max(2 * lexical_want, k + rowless.size());
      continue;
    }

    std::vector<std::uint64_t> order;
    std::vector<float> scores;
    if (!query.hybrid) {
      order = std::move(dense->ids);
      scores = std::move(dense->scores);
    } else {
      std::unordered_map<std::uint64_t, double> fused;
      fused.reserve(dense->ids.size() + lexical.size());
      for (const auto* list : {&dense->ids, &lexical})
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
