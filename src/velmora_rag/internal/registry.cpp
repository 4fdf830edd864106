#include "velmora_rag/internal/registry.hpp"

namespace velmora::rag::internal {

const char* upsert_unit_sql() {
  return "INSERT OR REPLACE INTO units (id, corpus, project, kind, native_id, ord, content_sha, model, model_dim, "
         "model_ver, excerpt) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
}

std::expected<void, RagError> bind_unit(Stmt& st, const Unit& u) {
  RAG_TRY(st.bind_int64(1, stored_unit_id(u.id)));
  RAG_TRY(st.bind_text(2, corpus_name(u.corpus)));
  RAG_TRY(st.bind_optional_text(3, u.project));
  RAG_TRY(st.bind_text(4, u.kind));
  RAG_TRY(st.bind_text(5, u.native_id));
  RAG_TRY(st.bind_int64(6, u.ord));
  RAG_TRY(st.bind_text(7, u.content_sha));
  RAG_TRY(st.bind_text(8, u.model));
  RAG_TRY(st.bind_int64(9, u.model_dim));
  RAG_TRY(st.bind_int64(10, u.model_ver));
  RAG_TRY(st.bind_text(11, u.excerpt));
  return {};
}

std::expected<void, RagError> upsert_units(IndexState& s, std::span<const Unit> units) {
  if (units.empty()) return {};
  std::lock_guard lock(s.registry_mu);
  sqlite3* db = s.registry.get();
  auto st = Stmt::prepare(db, upsert_unit_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  // One transaction instead of one sync per row; a failing row still leaves
  // the rows before it stored, as row-by-row upserts would.
  RAG_TRY(exec(db, "BEGIN"));
  std::expected<void, RagError> outcome;
  for (const Unit& u : units) {
    st->reset();
    outcome = bind_unit(*st, u);
    if (outcome) outcome = st->run();
    if (!outcome) break;
  }
  st->reset();
  // A failure leaves some of the rows stored; the filter table reads them again.
  if (!outcome) s.filters.invalidate();
  if (sqlite3_get_autocommit(db) != 0) return outcome;  // SQLite already rolled back
  if (auto c = exec(db, "COMMIT"); !c) {
    (void)exec(db, "ROLLBACK");
    s.filters.invalidate();
    return outcome ? c : outcome;
  }
  if (outcome)
    for (const Unit& u : units) s.filters.set_row(u.id, corpus_name(u.corpus), u.project, u.kind);
  return outcome;
}

std::expected<std::uint64_t, RagError> count_corpus(IndexState& s, Corpus corpus) {
  std::lock_guard lock(s.registry_mu);
  auto st = Stmt::prepare(s.registry.get(), "SELECT COUNT(*) FROM units WHERE corpus = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  RAG_TRY(st->bind_text(1, corpus_name(corpus)));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t n = *row ? st->column_int64(0) : 0;
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<std::string, RagError> first_model(IndexState& s) {
  std::lock_guard lock(s.registry_mu);
  auto st = Stmt::prepare(s.registry.get(), "SELECT model FROM units LIMIT 1");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::string();
  return st->column_text(0).value_or(std::string());
}

// Pool of full-text read connections.

LexicalReaders::Lease::~Lease() {
  if (owner_ != nullptr && db_) owner_->give(std::move(db_));
}

std::expected<LexicalReaders::Lease, RagError> LexicalReaders::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Db db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
  }
  auto db = open_db(path_);
  if (!db) return std::unexpected(std::move(db.error()));
  RAG_TRY(exec(db->get(), "PRAGMA mmap_size=268435456"));
  return Lease(this, std::move(*db));
}

void LexicalReaders::give(Db db) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(db));
}

}  // namespace velmora::rag::internal
