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

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/ml_error.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/internal/words.hpp"
#include "velmora_sqlite/transaction.hpp"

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
    out[i] = RagHit{*corpus, std::move(project), std::move(*kind), std::move(*native), to_u32(st->column_int64(5)),
                    std::move(*excerpt), 0.0f};
  }
  st->reset();
  return out;
}

}  // namespace

namespace {

// The registry's data version now: it moves with every commit of any
// connection but the one it is read on, which never writes.
std::expected<std::int64_t, RagError> registry_version(IndexState& s) {
  std::lock_guard lock(s.version_mu);
  if (s.version_closed) return std::unexpected(RagError(internal::kIndexClosed));
  if (!s.version_db.is_open()) {
    auto db = internal::open_db(s.registry_path);
    if (!db) return std::unexpected(std::move(db.error()));
    s.version_db = std::move(*db);
  }
  auto st = internal::prepare(s.version_db, "PRAGMA data_version");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(internal::rag_error(row.error()));
  return st->column_int64(0);
}

// The runs of document numbers whose state says no row.
internal::LexicalIndex::Runs runs_without_rows(const std::vector<std::uint8_t>& states) {
  internal::LexicalIndex::Runs runs;
  for (std::size_t d = 0; d < states.size(); ++d) {
    if (states[d] != IndexState::kNoRow) continue;
    const auto docid = static_cast<std::uint32_t>(d);
    if (!runs.empty() && runs.back().second + 1 == docid)
      runs.back().second = docid;
    else
      runs.emplace_back(docid, docid);
  }
  return runs;
}

// Whether documents' units have a row: from what earlier searches learnt,
// else asked of the registry in one read transaction, begun at the first
// question and ended with the search. The caller holds rows_mu shared.
class RowCheck final : public internal::LexicalIndex::Keep {
 public:
  explicit RowCheck(IndexState& s) : s_(s) {}
  void database(const std::string& uuid) override {
    database_ = uuid;
    same_ = uuid == s_.rows_database;
  }
  // Answers that a document has no row only once `no_rows_current` holds.
  std::optional<bool> known(std::uint32_t docid) const override {
    if (!same_ || docid >= s_.row_states.size()) return std::nullopt;
    const std::uint8_t state = s_.row_states[docid];
    if (state == IndexState::kHasRow) return true;
    if (state == IndexState::kNoRow && no_rows_current_) return false;
    return std::nullopt;
  }
  // The runs of documents known to have no row.
  [[nodiscard]] const internal::LexicalIndex::Runs* without_rows() const {
    static const internal::LexicalIndex::Runs none;
    return same_ && no_rows_current_ ? &s_.no_row_runs : &none;
  }
  [[nodiscard]] bool has_row_known(std::uint32_t docid) const {
    return same_ && docid < s_.row_states.size() && s_.row_states[docid] == IndexState::kHasRow;
  }
  // Reads the registry's data version, once: what was seen without a row
  // holds only while it is the one that was seen at.
  [[nodiscard]] std::expected<void, RagError> read_version() {
    if (version_) return {};
    auto v = registry_version(s_);
    if (!v) return std::unexpected(std::move(v.error()));
    version_ = *v;
    no_rows_current_ = s_.rows_version == *v;
    return {};
  }
  std::expected<bool, RagError> ask(std::uint32_t docid, std::uint64_t id) override {
    if (!st_) {
      auto lease = s_.registry_readers.acquire();
      if (!lease) return std::unexpected(internal::rag_error(lease.error()));
      reader_.emplace(std::move(*lease));
      auto begun = sqlite::ReadTransaction::begin(reader_->get());
      if (!begun) return std::unexpected(internal::rag_error(begun.error()));
      tx_.emplace(std::move(*begun));
      auto prepared = internal::prepare(reader_->get(), "SELECT 1 FROM units WHERE id = ?1");
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      st_.emplace(std::move(*prepared));
    }
    st_->reset();
    RAG_SQL(st_->bind_int64(1, stored_unit_id(id)));
    auto row = st_->step();
    if (row) {
      learnt_.emplace_back(docid, *row ? IndexState::kHasRow : IndexState::kNoRow);
      if (!*row) ++without_;
    }
    return internal::rag_result(std::move(row));
  }
  // Documents found without a row by the questions so far.
  [[nodiscard]] std::size_t without() const { return without_; }
  [[nodiscard]] std::optional<std::int64_t> version() const { return version_; }
  // The answers read, kept for later searches (rows_mu not held).
  void remember() {
    st_.reset();
    tx_.reset();
    reader_.reset();
    if (learnt_.empty()) return;
    std::unique_lock lock(s_.rows_mu);
    if (s_.rows_database != database_) {
      s_.rows_database = database_;
      s_.row_states.clear();
    }
    if (version_ && s_.rows_version != *version_) {
      // A commit came since those were seen without a row.
      for (auto& state : s_.row_states)
        if (state == IndexState::kNoRow) state = IndexState::kRowUnknown;
      s_.rows_version = *version_;
      s_.no_row_runs.clear();
      s_.no_rows_learnt = 0;
      s_.learnt_every_row = false;
    }
    bool new_no_rows = false;
    for (const auto& [docid, state] : learnt_) {
      if (docid >= IndexState::kRowStatesMax) continue;
      // Seen without a row at this version only if no commit came since.
      if (state == IndexState::kNoRow && (!version_ || s_.rows_version != *version_)) continue;
      if (docid >= s_.row_states.size()) s_.row_states.resize(std::size_t{docid} + 1 + docid / 4);
      new_no_rows = new_no_rows || state == IndexState::kNoRow;
      s_.no_rows_learnt += state == IndexState::kNoRow ? 1 : 0;
      s_.row_states[docid] = state;
    }
    learnt_.clear();
    if (new_no_rows) s_.no_row_runs = runs_without_rows(s_.row_states);
  }

 private:
  IndexState& s_;
  std::string database_;
  bool same_ = false;
  std::optional<sqlite::ReadPool::Lease> reader_;
  std::optional<sqlite::ReadTransaction> tx_;
  std::optional<Stmt> st_;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> learnt_;
  std::optional<std::int64_t> version_;
  bool no_rows_current_ = false;
  std::size_t without_ = 0;
};

// Documents met without a row, at one registry version, past which every
// document is learnt at once (learn_every_row).
constexpr std::size_t kLearnEveryRowPast = 512;

// Learns of every document whether its unit has a row: the documents' ids
// against the registry's, each read whole (the registry a part at a time).
// Every later search then steps over all of them at once, until the next
// commit.
std::expected<void, RagError> learn_every_row(IndexState& s, std::int64_t version) {
  auto docs = s.lexical->all_documents();
  if (!docs) return std::unexpected(std::move(docs.error()));
  auto ids = internal::registry_ids(s);
  if (!ids) return std::unexpected(std::move(ids.error()));
  const auto& with_row = *ids;
  std::vector<std::uint8_t> states;
  for (const auto& d : docs->first) {
    if (d.docid >= IndexState::kRowStatesMax) continue;
    if (d.docid >= states.size()) states.resize(std::size_t{d.docid} + 1);
    states[d.docid] = std::binary_search(with_row.begin(), with_row.end(), stored_unit_id(d.id)) ? IndexState::kHasRow
                                                                                               : IndexState::kNoRow;
  }
  auto runs = runs_without_rows(states);
  std::unique_lock lock(s.rows_mu);
  s.rows_database = std::move(docs->second);
  s.row_states = std::move(states);
  // Whatever was committed after `version` shows at the next search.
  s.rows_version = version;
  s.no_row_runs = std::move(runs);
  s.no_rows_learnt = 0;
  s.learnt_every_row = true;
  return {};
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

  auto ids_of = [](const internal::LexicalIndex::Search& search) {
    std::vector<std::uint64_t> ids;
    ids.reserve(search.found.size());
    for (const auto& f : search.found) ids.push_back(f.id);
    return ids;
  };

  RowCheck check(s);
  std::optional<std::vector<std::uint64_t>> out;
  bool learn_all = false;
  {
    std::shared_lock lock(s.rows_mu);
    // Documents known to have no row: one search stepping over them, when
    // no commit came since they were learnt.
    if (!s.no_row_runs.empty()) {
      RAG_TRY(check.read_version());
      if (s.rows_version == *check.version()) {
        check.database(s.rows_database);
        auto kept = s.lexical->search(terms, filter, k, &check, check.without_rows());
        if (!kept) return std::unexpected(std::move(kept.error()));
        // Another database in the folder: searched again below.
        if (kept->database == s.rows_database) out = ids_of(*kept);
      }
    }
    if (!out) {
      // First without asking anything during the search: when every
      // document of its top k has a row, as is the rule, that is the list.
      auto plain = s.lexical->search(terms, filter, k);
      if (!plain) return std::unexpected(std::move(plain.error()));
      check.database(plain->database);
      // A document seen with a row needs nothing more; the registry is asked
      // of the others (its version read first, which says whether one seen
      // without a row is still so).
      bool all_rows = true;
      for (const auto& f : plain->found) {
        if (check.has_row_known(f.docid)) continue;
        RAG_TRY(check.read_version());
        auto has = check.known(f.docid);
        if (!has) {
          auto asked = check.ask(f.docid, f.id);
          if (!asked) return std::unexpected(std::move(asked.error()));
          has = *asked;
        }
        all_rows = all_rows && *has;
      }
      if (all_rows) {
        out = ids_of(*plain);
      } else {
        // Documents without a row are in the way: passed over before the
        // cut, those known already a run at a time, the others as the
        // search meets them.
        auto kept = s.lexical->search(terms, filter, k, &check, check.without_rows());
        if (!kept) return std::unexpected(std::move(kept.error()));
        out = ids_of(*kept);
      }
    }
    learn_all = check.version() && !s.learnt_every_row && s.rows_version == *check.version() &&
                s.no_rows_learnt + check.without() > kLearnEveryRowPast;
  }
  check.remember();
  // Many documents without a row at one registry version (a registry
  // deleted behind the index, documents an earlier version left): learn of
  // every document at once, so later searches step over all of them.
  if (learn_all && !s.learning.exchange(true)) {
    std::lock_guard lock(s.learner_mu);
    if (s.learner.joinable()) s.learner.join();  // it has ended: `learning` was clear
    try {
      s.learner = std::jthread([&s, version = *check.version()] {
        // What is learnt only saves later searches questions, so a failure
        // (the index closing, say) leaves them asking.
        (void)learn_every_row(s, version);
        s.learning = false;
      });
    } catch (const std::system_error&) {
      s.learning = false;
    }
  }
  return std::move(*out);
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

  // A vector or document whose unit has no row (a write cut short, a row
  // deleted behind the index) is passed over, and a list left with fewer
  // than k units with rows is searched deeper, until it holds k or runs out.
  // Every id a round meets has its row read, so each round passes over all
  // the row-less ids in its lists; the lexical list leaves them out already.
  std::unordered_set<std::uint64_t> rowless, stale;
  std::unordered_map<std::uint64_t, RagHit> hit_of;
  std::size_t dense_want = k, lexical_want = k;
  // A list is searched again only when it is to go deeper.
  std::size_t lexical_searched = 0;
  std::vector<std::uint64_t> lexical_found;
  for (;;) {
    // The two searches share nothing: the lexical one runs on a thread of
    // its own meanwhile (inline when none can be started).
    const bool search_lexical = query.hybrid && lexical_searched != lexical_want;
    std::vector<std::uint64_t> searched;
    std::optional<RagError> lexical_failure;
    auto lexical_search = [&s, &query, &searched, &lexical_failure, want = lexical_want] {
      auto found = internal::lexical_list(s, query, want);
      if (found)
        searched.swap(*found);
      else
        lexical_failure.emplace(std::move(found.error()));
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
    auto dense = dense_search(dense_want);
    if (lexical_thread.joinable()) lexical_thread.join();
    if (lexical_inline) lexical_search();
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
