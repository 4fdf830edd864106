/*
 * Answers a workspace query by merging two rankings, BM25 from an SQLite FTS5 table and vector
 * similarity from a dense index. Opening checks the id, both files and the table's schema, then
 * takes the dense index from a process-wide cache. A search runs the SQL under the retriever's
 * mutex, embeds the query, searches the vectors, and adds the two weighted scores per node id.
 * Each retriever has its own connection, while a dense index may be shared by several.
 */
#include "velmora_compose/workspace_retriever.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "velmora_common/kept_state.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/mutex.hpp"
#include "velmora_compose/internal/fts5_match.hpp"
#include "velmora_compose/internal/paths.hpp"
#include "velmora_retrieval/dense_index.hpp"
#include "velmora_sqlite/connection.hpp"
#include "velmora_sqlite/statement.hpp"

namespace velmora::compose {

namespace fs = std::filesystem;
using retrieval::RetrievalError;

namespace {

// Compared character for character with the SQL stored in the file, so even a changed space here
// makes existing indexes fail as a schema mismatch.
constexpr const char* kDocsTable =
    "CREATE VIRTUAL TABLE docs USING fts5(node_id UNINDEXED, kind UNINDEXED, text, "
    "tokenize='unicode61 remove_diacritics 0')";
constexpr const char* kDocsColumns[] = {"node_id", "kind", "text"};
// bm25() is lower for a better match, so ascending order puts the best rows first, and the minus
// sign makes larger scores better for the merge.
constexpr const char* kLexicalSearch =
    "SELECT node_id, kind, -bm25(docs) FROM docs WHERE docs MATCH ?1 ORDER BY bm25(docs) LIMIT 50";

RetrievalError full_text(const sqlite::Error& e) { return RetrievalError::full_text(e.message()); }

// The stored declaration and the column list must both be ours.
std::expected<void, RetrievalError> check_or_create_docs(sqlite::Connection& db) {
  auto st = sqlite::Statement::prepare(db, "SELECT sql FROM sqlite_master WHERE name = 'docs'");
  if (!st) return std::unexpected(full_text(st.error()));
  auto found = st->step();
  if (!found) return std::unexpected(full_text(found.error()));
  if (!*found) {
    // Ends the finished SELECT before the schema is changed.
    st->reset();
    if (auto made = db.exec(kDocsTable); !made) return std::unexpected(full_text(made.error()));
    return {};
  }
  auto sql = st->text_view(0);
  if (!sql || *sql != kDocsTable) return std::unexpected(RetrievalError::full_text(std::string(kSchemaMismatch)));
  auto cols = sqlite::Statement::prepare(db, "SELECT name FROM pragma_table_info('docs') ORDER BY cid");
  if (!cols) return std::unexpected(full_text(cols.error()));
  std::size_t n = 0;
  for (;;) {
    auto row = cols->step();
    if (!row) return std::unexpected(full_text(row.error()));
    if (!*row) break;
    auto name = cols->text_view(0);
    // `n` is tested first, so a fourth column is a mismatch and not a read past the array.
    if (n >= std::size(kDocsColumns) || !name || *name != kDocsColumns[n])
      return std::unexpected(RetrievalError::full_text(std::string(kSchemaMismatch)));
    ++n;
  }
  // Catches a list that is too short: two matching columns pass the loop but leave n at 2.
  if (n != std::size(kDocsColumns)) return std::unexpected(RetrievalError::full_text(std::string(kSchemaMismatch)));
  return {};
}

// Gives the shortest fixed-notation digits that read back as the same float, so 0.5 gives "0.5"
// and 1.0 gives "1". The longest such text fits in 64 bytes, so the result's error code is not
// looked at.
std::string f32_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

struct LexicalHit {
  std::string node_id;
  std::string kind;
  float score;
};

// Stable, and two scores that do not compare count as equal; the lists are
// at most 100 long.
void sort_by_score_desc(std::vector<HybridHit>& hits) {
  // An insertion sort, because a NaN score would break the ordering that std::stable_sort
  // requires. Scores 0.3, 0.7, 0.3 become 0.7, 0.3, 0.3 with the two equal hits in their old
  // order.
  for (std::size_t i = 1; i < hits.size(); ++i) {
    HybridHit cur = std::move(hits[i]);
    std::size_t j = i;
    while (j > 0 && cur.score > hits[j - 1].score) {
      hits[j] = std::move(hits[j - 1]);
      --j;
    }
    hits[j] = std::move(cur);
  }
}

// The dense indexes of the workspaces searched lately, each kept while its
// vector file and id map keep their identities. The retriever never adds to
// them, so one loaded copy serves every call; the full-text file, which its
// writer commits to at any time, is opened by each call and never kept.
using KeptDense = common::Kept<std::string, const retrieval::DenseSnapshot>;

// The limits are 4 entries and 512 << 20 = 536,870,912 bytes, the latter counted by the lambda.
KeptDense& kept_dense() {
  // Some 280 MB a million vectors: a workspace of a million, and a few
  // small ones beside it.
  static KeptDense kept("workspace retriever dense indexes", {.entries = 4, .bytes = std::size_t{512} << 20},
                        [](const retrieval::DenseSnapshot& d) { return d.bytes(); });
  return kept;
}

// The dense index at `base` as a new daemon would read it now.
std::expected<std::shared_ptr<const retrieval::DenseSnapshot>, RetrievalError> dense_at(const fs::path& base) {
  // Looks at the files afresh on each call. Only the last extension is replaced, so "a.b.sqlite"
  // leads to "a.b.tvim" and "a.b.idmap.json".
  auto files = [&] {
    fs::path vectors = base, id_map = base;
    vectors.replace_extension("tvim");
    id_map.replace_extension("idmap.json");
    return common::FilesLook::of({std::move(vectors), std::move(id_map)});
  };
  KeptDense& kept = kept_dense();
  const std::string key = base.native();
  // Tried before taking the lock, so a call whose index is already kept does not wait for
  // another's load.
  if (auto found = kept.find(key, files())) return found;
  // One call reads a changed index while the others wait for it, rather
  // than each holding a copy of its own.
  static common::Mutex reading;
  common::MutexLock lock(reading);
  // Taken again because the files may have changed during the wait, and before the load: a look
  // taken afterwards could mark old vectors as current.
  const common::FilesLook look = files();
  // Another call may have loaded this index while this one waited.
  if (auto found = kept.find(key, look)) return found;
  auto loaded = retrieval::load_dense_snapshot(base);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto dense = std::make_shared<const retrieval::DenseSnapshot>(std::move(*loaded));
  kept.keep(key, look, dense);
  // The caller's share keeps the index alive even after the cache lets it go.
  return dense;
}

}  // namespace

struct WorkspaceRetriever::State {
  // Serialises the searches' use of `db` (opened without SQLite's own mutex).
  std::mutex mu;
  sqlite::Connection db;
  std::shared_ptr<const retrieval::DenseSnapshot> dense;
  std::shared_ptr<ml::Embedder> embedder;
};

WorkspaceRetriever::WorkspaceRetriever(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here because destroying the unique_ptr needs the complete State type.
WorkspaceRetriever::~WorkspaceRetriever() = default;

fs::path workspace_index_path(const fs::path& root, std::string_view id) {
  return root / "workspaces" / (std::string(id) + "." + std::string(retrieval::kFullTextEngineName));
}
fs::path workspace_substrate_path(const fs::path& root, std::string_view id) {
  return root / "workspaces" / (std::string(id) + ".sqlite");
}

// The id becomes part of a file name, so a separator could lead out of the workspaces directory.
bool is_plain_workspace_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end after the
  // backslash.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<std::unique_ptr<WorkspaceRetriever>, RetrievalError> WorkspaceRetriever::open(
    const fs::path& index_path, const fs::path& substrate_path, std::shared_ptr<ml::Embedder> embedder) {
  std::error_code ec;
  if (index_path.has_parent_path()) fs::create_directories(index_path.parent_path(), ec);
  // `ec` stays clear when the directory already exists or the path has no parent part.
  if (ec) return std::unexpected(RetrievalError::io(retrieval::IoError{ec, ec.message()}));

  // The outside writer may be mid-commit: its locks are waited for. Its
  // files keep the journal mode it gave them (docs/operations.md).
  auto db = sqlite::Connection::open(index_path, {.journal = sqlite::Journal::as_found});
  if (!db) return std::unexpected(RetrievalError::full_text_directory(db.error().message()));
  if (auto checked = check_or_create_docs(*db); !checked) return std::unexpected(std::move(checked.error()));

  // The substrate path serves only as a base name here: dense_at swaps its extension to find the
  // vector files.
  auto dense = dense_at(substrate_path);
  if (!dense) return std::unexpected(std::move(dense.error()));

  // Built only once each part has opened, so a State never holds a missing connection or index.
  auto s = std::make_unique<State>();
  s->db = std::move(*db);
  s->dense = std::move(*dense);
  s->embedder = std::move(embedder);
  return std::unique_ptr<WorkspaceRetriever>(new WorkspaceRetriever(std::move(s)));
}

std::expected<std::shared_ptr<WorkspaceRetriever>, ComposeError> open_workspace_retriever(
    const fs::path& root, std::string_view workspace_id, std::shared_ptr<ml::Embedder> embedder) {
  if (!is_plain_workspace_id(workspace_id))
    return std::unexpected(
        ComposeError::unavailable("workspace id is not a plain name: " + log::debug_quote(workspace_id)));
  const fs::path index = workspace_index_path(root, workspace_id);
  const fs::path substrate = workspace_substrate_path(root, workspace_id);
  // Tested before opening, since open() would create the parent directory and the docs table for a
  // workspace that was never indexed.
  if (!internal::metadata_readable(index))
    return std::unexpected(ComposeError::unavailable("no " + std::string(retrieval::kFullTextEngineName) +
                                                     " index at " + internal::display_path(index) +
                                                     " (workspace not indexed yet)"));
  if (!internal::metadata_readable(substrate))
    return std::unexpected(ComposeError::unavailable("no workspace substrate at " + internal::display_path(substrate) +
                                                     " (workspace not indexed yet)"));
  auto opened = WorkspaceRetriever::open(index, substrate, std::move(embedder));
  if (!opened) {
    const RetrievalError& e = opened.error();
    // A file that is not found during opening is reported like one missing beforehand, as
    // Unavailable and not as a failed query.
    if (e.io_error() && e.io_error()->is_not_found()) return std::unexpected(ComposeError::unavailable(e.message()));
    return std::unexpected(ComposeError::query_failed("open retrieval index: " + e.message()));
  }
  return std::shared_ptr<WorkspaceRetriever>(std::move(*opened));
}

std::expected<std::vector<HybridHit>, RetrievalError> workspace_hybrid_search(const WorkspaceRetriever& r,
                                                                              std::string_view query,
                                                                              float lex_weight, float dense_weight,
                                                                              std::size_t k) {
  // The retriever is const, but the State it points to is not, so the mutex can be locked and the
  // connection used.
  auto& s = *r.s_;
  std::vector<LexicalHit> lexical;
  const std::string match = internal::fts5_match_expression(query);
  // With an empty expression the SQL is skipped and dense scores alone decide the ranking.
  if (!match.empty()) {
    // Each search prepares its own statement, so it sees the latest commit;
    // searches on several threads take the connection in turn.
    std::lock_guard lock(s.mu);
    auto st = sqlite::Statement::prepare(s.db, kLexicalSearch);
    if (!st) return std::unexpected(full_text(st.error()));
    if (auto bound = st->bind_text(1, match); !bound) return std::unexpected(full_text(bound.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(full_text(row.error()));
      if (!*row) break;
      lexical.push_back(LexicalHit{st->text(0).value_or(std::string()), st->text(1).value_or(std::string()),
                                   static_cast<float>(st->column_double(2))});
    }
  }

  // The lock has been released by now, so a slow embedder does not hold up other searches' SQL.
  auto embedded = s.embedder->embed({std::string(query)});
  if (!embedded) return std::unexpected(RetrievalError::ml(std::move(embedded.error())));
  std::vector<retrieval::DenseHit> dense;
  if (!embedded->empty()) {
    // A failed dense search is not passed on: the lexical hits are then ranked alone. A failed
    // embedding, in contrast, ends the search.
    if (auto found = retrieval::dense_search(*s.dense, embedded->front(), kSideCandidates)) dense = std::move(*found);
  }

  const float sum = lex_weight + dense_weight;
  // The tolerance allows for float rounding: 0.5 + 0.5 passes, 0.6 + 0.5 is refused. It is tested
  // after the searches, so their errors are reported first.
  if (std::fabs(sum - 1.0f) > 0.001f)
    return std::unexpected(RetrievalError::invariant("weights must sum to 1.0; got " + f32_text(lex_weight) +
                                                     " + " + f32_text(dense_weight) + " = " + f32_text(sum)));

  // The small floor keeps the divisor above zero when there is no positive score.
  float best = 1e-6f;
  for (const auto& h : lexical)
    if (!std::isnan(h.score) && h.score > best) best = h.score;

  std::vector<HybridHit> merged;
  // Maps a node id to its index in `merged`. The indexes hold while the vector grows but not once
  // it is sorted, so sorting comes last.
  std::unordered_map<std::string, std::size_t> slot;
  for (auto& h : lexical) {
    // Scales by the best row: scores 4 and 2 become 1.0 and 0.5, and a negative score becomes 0.
    const float lex = std::clamp(h.score / best, 0.0f, 1.0f);
    HybridHit hit{h.node_id, std::move(h.kind), lex_weight * lex, lex, 0.0f};
    if (auto it = slot.find(h.node_id); it != slot.end()) {
      // A node id met again replaces its earlier entry in place, so its last row counts.
      merged[it->second] = std::move(hit);
    } else {
      slot.emplace(h.node_id, merged.size());
      merged.push_back(std::move(hit));
    }
  }
  for (const auto& d : dense) {
    const float score = std::clamp(d.score, 0.0f, 1.0f);
    if (auto it = slot.find(d.node_id); it != slot.end()) {
      auto& hit = merged[it->second];
      hit.dense_score = score;
      // Adds to the weighted lexical part already there: with weights of 0.5, lexical 1.0 and
      // dense 0.8 give about 0.9. std::fma rounds once, so splitting it into two operations could
      // change the last bit.
      hit.score = std::fma(dense_weight, score, hit.score);
    } else {
      slot.emplace(d.node_id, merged.size());
      // A node found only by its vector has no kind here and a lexical score of 0.
      merged.push_back(HybridHit{d.node_id, std::nullopt, score * dense_weight, 0.0f, score});
    }
  }
  sort_by_score_desc(merged);
  // Cut only after sorting, so a strong dense hit appended late can still displace a weak lexical
  // one.
  if (merged.size() > k) merged.resize(k);
  return merged;
}

}  // namespace velmora::compose
