#include "velmora_compose/workspace_retriever.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "velmora_common/log.hpp"
#include "velmora_common/sqlite_busy.hpp"
#include "velmora_compose/internal/paths.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_retrieval/dense_index.hpp"

namespace velmora::compose {

namespace fs = std::filesystem;
using retrieval::RetrievalError;

namespace {

constexpr const char* kDocsTable =
    "CREATE VIRTUAL TABLE docs USING fts5(node_id UNINDEXED, kind UNINDEXED, text, "
    "tokenize='unicode61 remove_diacritics 0')";
constexpr const char* kDocsColumns[] = {"node_id", "kind", "text"};
constexpr const char* kLexicalSearch =
    "SELECT node_id, kind, -bm25(docs) FROM docs WHERE docs MATCH ?1 ORDER BY bm25(docs) LIMIT 50";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

std::string db_message(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

std::expected<Stmt, std::string> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return std::unexpected(db_message(db));
  return Stmt(st);
}

// The stored declaration and the column list must both be ours.
std::expected<void, RetrievalError> check_or_create_docs(sqlite3* db) {
  auto st = prepare(db, "SELECT sql FROM sqlite_master WHERE name = 'docs'");
  if (!st) return std::unexpected(RetrievalError::full_text(st.error()));
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE) {
    st->reset();
    if (sqlite3_exec(db, kDocsTable, nullptr, nullptr, nullptr) != SQLITE_OK)
      return std::unexpected(RetrievalError::full_text(db_message(db)));
    return {};
  }
  if (rc != SQLITE_ROW) return std::unexpected(RetrievalError::full_text(db_message(db)));
  const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(st->get(), 0));
  if (!sql || std::string_view(sql) != kDocsTable)
    return std::unexpected(RetrievalError::full_text(std::string(kSchemaMismatch)));
  auto cols = prepare(db, "SELECT name FROM pragma_table_info('docs') ORDER BY cid");
  if (!cols) return std::unexpected(RetrievalError::full_text(cols.error()));
  std::size_t n = 0;
  for (;;) {
    const int r = sqlite3_step(cols->get());
    if (r == SQLITE_DONE) break;
    if (r != SQLITE_ROW) return std::unexpected(RetrievalError::full_text(db_message(db)));
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(cols->get(), 0));
    if (n >= std::size(kDocsColumns) || !name || std::string_view(name) != kDocsColumns[n])
      return std::unexpected(RetrievalError::full_text(std::string(kSchemaMismatch)));
    ++n;
  }
  if (n != std::size(kDocsColumns)) return std::unexpected(RetrievalError::full_text(std::string(kSchemaMismatch)));
  return {};
}

std::string column_text_or_empty(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return {};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
}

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

}  // namespace

struct WorkspaceRetriever::State {
  Db db;
  std::optional<retrieval::DenseIndex> dense;
  std::shared_ptr<ml::Embedder> embedder;
};

WorkspaceRetriever::WorkspaceRetriever(std::unique_ptr<State> s) : s_(std::move(s)) {}
WorkspaceRetriever::~WorkspaceRetriever() = default;

fs::path workspace_index_path(const fs::path& root, std::string_view id) {
  return root / "workspaces" / (std::string(id) + "." + std::string(retrieval::kFullTextEngineName));
}
fs::path workspace_substrate_path(const fs::path& root, std::string_view id) {
  return root / "workspaces" / (std::string(id) + ".sqlite");
}

bool is_plain_workspace_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<std::unique_ptr<WorkspaceRetriever>, RetrievalError> WorkspaceRetriever::open(
    const fs::path& index_path, const fs::path& substrate_path, std::shared_ptr<ml::Embedder> embedder) {
  std::error_code ec;
  if (index_path.has_parent_path()) fs::create_directories(index_path.parent_path(), ec);
  if (ec) return std::unexpected(RetrievalError::io(retrieval::IoError{ec, ec.message()}));

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(index_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return std::unexpected(RetrievalError::full_text_directory(db_message(db.get())));
  // The outside writer may be mid-commit.
  common::set_sqlite_busy_wait(db.get());
  if (auto checked = check_or_create_docs(db.get()); !checked) return std::unexpected(std::move(checked.error()));

  auto dense = retrieval::open_dense_index(substrate_path);
  if (!dense) return std::unexpected(std::move(dense.error()));

  auto s = std::make_unique<State>();
  s->db = std::move(db);
  s->dense.emplace(std::move(*dense));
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
    if (e.io_error() && e.io_error()->is_not_found()) return std::unexpected(ComposeError::unavailable(e.message()));
    return std::unexpected(ComposeError::query_failed("open retrieval index: " + e.message()));
  }
  return std::shared_ptr<WorkspaceRetriever>(std::move(*opened));
}

std::expected<std::vector<HybridHit>, RetrievalError> workspace_hybrid_search(const WorkspaceRetriever& r,
                                                                              std::string_view query,
                                                                              float lex_weight, float dense_weight,
                                                                              std::size_t k) {
  auto& s = *r.s_;
  std::vector<LexicalHit> lexical;
  const std::string match = rag::lexical_match_expression(query);
  if (!match.empty()) {
    // Each search prepares its own statement, so it sees the latest commit
    // and searches on several threads do not share one.
    auto st = prepare(s.db.get(), kLexicalSearch);
    if (!st) return std::unexpected(RetrievalError::full_text(st.error()));
    sqlite3_bind_text(st->get(), 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    for (;;) {
      const int rc = sqlite3_step(st->get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(RetrievalError::full_text(db_message(s.db.get())));
      lexical.push_back(LexicalHit{column_text_or_empty(st->get(), 0), column_text_or_empty(st->get(), 1),
                                   static_cast<float>(sqlite3_column_double(st->get(), 2))});
    }
  }

  auto embedded = s.embedder->embed({std::string(query)});
  if (!embedded) return std::unexpected(RetrievalError::ml(std::move(embedded.error())));
  std::vector<retrieval::DenseHit> dense;
  if (!embedded->empty()) {
    if (auto found = retrieval::dense_search(*s.dense, embedded->front(), kSideCandidates)) dense = std::move(*found);
  }

  const float sum = lex_weight + dense_weight;
  if (std::fabs(sum - 1.0f) > 0.001f)
    return std::unexpected(RetrievalError::invariant("weights must sum to 1.0; got " + f32_text(lex_weight) +
                                                     " + " + f32_text(dense_weight) + " = " + f32_text(sum)));

  float best = 1e-6f;
  for (const auto& h : lexical)
    if (!std::isnan(h.score) && h.score > best) best = h.score;

  std::vector<HybridHit> merged;
  std::unordered_map<std::string, std::size_t> slot;
  for (auto& h : lexical) {
    const float lex = std::clamp(h.score / best, 0.0f, 1.0f);
    HybridHit hit{h.node_id, std::move(h.kind), lex_weight * lex, lex, 0.0f};
    if (auto it = slot.find(h.node_id); it != slot.end()) {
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
      hit.score = std::fma(dense_weight, score, hit.score);
    } else {
      slot.emplace(d.node_id, merged.size());
      merged.push_back(HybridHit{d.node_id, std::nullopt, score * dense_weight, 0.0f, score});
    }
  }
  sort_by_score_desc(merged);
  if (merged.size() > k) merged.resize(k);
  return merged;
}

}  // namespace velmora::compose
