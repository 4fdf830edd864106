#include "velmora_rag/query.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velmora_common/log.hpp"
#include "velmora_rag/fusion.hpp"
#include "velmora_rag/internal/beside.hpp"
#include "velmora_rag/internal/hit_rows.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/ml_error.hpp"
#include "velmora_rag/internal/query_lists.hpp"
#include "velmora_rag/internal/vector_rows.hpp"

namespace velmora::rag {

using internal::IndexState;

namespace {

// The query's vector: the embedder's first, checked, since the ML worker's
// vectors are not checked on arrival and the dense search must not see a
// vector of another length or with a non-finite value.
std::expected<std::vector<float>, RagError> query_vector(ml::Embedder& embedder, const std::string& text,
                                                         std::size_t dim, std::stop_token stop) {
  auto vectors = embedder.embed_query({text}, std::move(stop));
  if (!vectors) return std::unexpected(internal::from_ml(vectors.error()));
  if (vectors->empty()) return std::unexpected(RagError(RagErrc::embedder, "embedder returned no vector"));
  std::vector<float> qv = std::move(vectors->front());
  if (qv.size() != dim)
    return std::unexpected(RagError(RagErrc::embedder, "query vector has " + std::to_string(qv.size()) +
                                                           " values; the index holds " + std::to_string(dim)));
  for (std::size_t j = 0; j < qv.size(); ++j)
    if (!std::isfinite(qv[j]))
      return std::unexpected(
          RagError(RagErrc::embedder, "query vector holds a non-finite value at " + std::to_string(j)));
  return qv;
}

// The two lists as searched so far, each to the depth last asked for; a
// list that came back shorter than asked holds all there is.
struct Lists {
  explicit Lists(std::size_t k) : dense_want(k), lexical_want(k) {}
  retrieval::SearchResult dense;
  std::vector<std::uint64_t> lexical;
  std::size_t dense_want, lexical_want;
  std::size_t dense_searched = 0, lexical_searched = 0;

  [[nodiscard]] bool dense_done() const { return dense.ids.size() < dense_want; }
  [[nodiscard]] bool lexical_done(bool hybrid) const { return !hybrid || lexical.size() < lexical_want; }
};

// Searches each list that is to go deeper: the lexical one (hybrid only) on
// one of the index's search threads while the dense one runs here. A failed
// full-text search fails the query, whatever the dense search found.
std::expected<void, RagError> search_lists(IndexState& s, const RagQuery& query, std::span<const float> qv,
                                           Lists& lists) {
  std::optional<internal::Beside> beside;
  std::vector<std::uint64_t> searched;
  std::optional<RagError> lexical_failure;
  if (query.hybrid && lists.lexical_searched != lists.lexical_want) {
    beside.emplace(s.searches(), [&s, &query, &searched, &lexical_failure, want = lists.lexical_want] {
      // Nothing thrown leaves the work: it is the query's failure.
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
    });
  }
  if (lists.dense_searched != lists.dense_want) {
    lists.dense = internal::dense_list(s, query, qv, lists.dense_want);
    lists.dense_searched = lists.dense_want;
  }
  if (!beside) return {};
  beside->join();
  if (lexical_failure) return std::unexpected(std::move(*lexical_failure));
  lists.lexical.swap(searched);
  lists.lexical_searched = lists.lexical_want;
  return {};
}

// What one query has read of the registry: the hit of each id whose row
// reads, and the ids without one (or, in the dense list, whose row no
// longer matches the filter).
struct Rows {
  std::unordered_map<std::uint64_t, RagHit> hit_of;
  std::unordered_set<std::uint64_t> rowless, stale;

  [[nodiscard]] bool passed_over(std::uint64_t id) const { return rowless.contains(id) || stale.contains(id); }
};

// Reads the rows of the lists' ids not read yet.
std::expected<void, RagError> read_rows(IndexState& s, const RagQuery& query, const Lists& lists, Rows& rows) {
  std::vector<std::uint64_t> unread;
  for (const auto* list : {&lists.dense.ids, &lists.lexical})
    for (std::uint64_t id : *list)
      if (!rows.rowless.contains(id) && !rows.hit_of.contains(id)) unread.push_back(id);
  std::sort(unread.begin(), unread.end());
  unread.erase(std::unique(unread.begin(), unread.end()), unread.end());
  auto read = internal::fetch_rows(s, unread);
  if (!read) return std::unexpected(std::move(read.error()));
  for (std::size_t i = 0; i < unread.size(); ++i) {
    if ((*read)[i])
      rows.hit_of.emplace(unread[i], std::move(*(*read)[i]));
    else
      rows.rowless.insert(unread[i]);
  }
  // The lexical list matched the documents' own filter values.
  if (query.corpus || query.project || query.kind)
    for (std::uint64_t id : lists.dense.ids)
      if (auto it = rows.hit_of.find(id); it != rows.hit_of.end() && !internal::row_matches(it->second, query))
        rows.stale.insert(id);
  return {};
}

// Each list without the ids passed over, cut to k.
struct Kept {
  retrieval::SearchResult dense;
  std::vector<std::uint64_t> lexical;
};
Kept kept_lists(const Lists& lists, const Rows& rows, std::size_t k) {
  Kept out;
  for (std::size_t i = 0; i < lists.dense.ids.size() && out.dense.ids.size() < k; ++i) {
    if (rows.passed_over(lists.dense.ids[i])) continue;
    out.dense.ids.push_back(lists.dense.ids[i]);
    out.dense.scores.push_back(lists.dense.scores[i]);
  }
  for (std::uint64_t id : lists.lexical) {
    if (out.lexical.size() == k) break;
    if (!rows.rowless.contains(id)) out.lexical.push_back(id);
  }
  return out;
}

}  // namespace

std::expected<std::vector<RagHit>, RagError> query_unified_index(UnifiedIndex& index, ml::Embedder& embedder,
                                                                 const RagQuery& query, std::stop_token stop) {
  // A limit of 0 would reach neither search usefully; an unbounded one would
  // size the lists and SQLite's LIMIT from the caller's number.
  if (query.k == 0) return std::vector<RagHit>{};
  const std::size_t k = std::min(query.k, kMaxQueryK);
  auto& s = internal::state_of(index);

  auto qv = query_vector(embedder, query.text, s.dim(), std::move(stop));
  if (!qv) return std::unexpected(std::move(qv.error()));
  // The vectors other daemons wrote since this one last looked, so their
  // units are found as a new daemon would find them: one statement when
  // nothing was written, the new rows when something was.
  if (auto followed = internal::follow_vector_rows(s); !followed) return std::unexpected(std::move(followed.error()));
  if (query.corpus || query.project || query.kind)
    if (auto failure = s.read_dense([](const internal::DenseStores& d) { return d.filters_failure; }))
      return std::unexpected(std::move(*failure));

  // A vector or document whose unit has no row (a row deleted behind the
  // index, a unit another daemon is taking out) is passed over, and a list
  // left with fewer than k units with rows is searched deeper, until it
  // holds k or runs out. The start-up sweeps away what an earlier version
  // left without rows, so a second round is rare.
  Lists lists(k);
  Rows rows;
  for (;;) {
    if (auto searched = search_lists(s, query, *qv, lists); !searched)
      return std::unexpected(std::move(searched.error()));
    if (auto read = read_rows(s, query, lists, rows); !read) return std::unexpected(std::move(read.error()));
    Kept kept = kept_lists(lists, rows, k);
    const bool dense_short = !lists.dense_done() && kept.dense.ids.size() < k;
    const bool lexical_short = !lists.lexical_done(query.hybrid) && kept.lexical.size() < k;
    if (dense_short || lexical_short) {
      // Deep enough for every id passed over to sit above the k wanted, and
      // doubling, so a cluster of them costs few searches.
      if (dense_short) lists.dense_want = std::max(2 * lists.dense_want, k + rows.rowless.size() + rows.stale.size());
      if (lexical_short) lists.lexical_want = std::max(2 * lists.lexical_want, k + rows.rowless.size());
      continue;
    }

    // Without hybrid the dense order with the backend's scores.
    FusedOrder order = query.hybrid ? fuse(kept.dense.ids, kept.lexical, k)
                                    : FusedOrder{std::move(kept.dense.ids), std::move(kept.dense.scores)};
    std::vector<RagHit> hits;
    hits.reserve(order.ids.size());
    for (std::size_t i = 0; i < order.ids.size(); ++i) {
      hits.push_back(rows.hit_of.at(order.ids[i]));
      hits.back().score = order.scores[i];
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

  auto rows = internal::fetch_rows(internal::state_of(index), ids);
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
