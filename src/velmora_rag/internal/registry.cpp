#include "velmora_rag/internal/registry.hpp"

#include <algorithm>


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

std::expected<void, RagError> in_write_transaction(sqlite3* db,
                                                  const std::function<std::expected<void, RagError>()>& body) {
  RAG_TRY(exec(db, "BEGIN IMMEDIATE"));
  auto outcome = body();
  if (sqlite3_get_autocommit(db) != 0) return outcome;  // SQLite already rolled back
  if (auto c = exec(db, "COMMIT"); !c) {
    (void)exec(db, "ROLLBACK");
    return outcome ? c : outcome;
  }
  return outcome;
}

std::expected<void, RagError> upsert_units(IndexState& s, std::span<const Unit> units) {
  for (std::size_t next = 0; next < units.size();) {
    std::lock_guard lock(s.registry_mu);
    sqlite3* db = s.registry.get();
    auto st = Stmt::prepare(db, upsert_unit_sql());
    if (!st) return std::unexpected(std::move(st.error()));
    RAG_TRY(in_write_transaction(db, [&]() -> std::expected<void, RagError> {
      const TransactionTime time;
      const std::size_t end = std::min(units.size(), next + kUnitsPerTransaction);
      for (const std::size_t first = next; next < end && (next == first || !time.over()); ++next) {
        st->reset();
        RAG_TRY(bind_unit(*st, units[next]));
        RAG_TRY(st->run());
      }
      st->reset();
      return std::expected<void, RagError>{};
    }));
  }
  return {};
}

namespace {

bool same_row(const Stmt& st, const Unit& u) {
  const bool project = u.project ? st.text_is(1, *u.project) : st.column_type(1) == SQLITE_NULL;
  return st.text_is(0, corpus_name(u.corpus)) && project && st.text_is(2, u.kind) && st.text_is(3, u.native_id) &&
         st.integer_is(4, u.ord) && st.text_is(5, u.content_sha) && st.text_is(6, u.model) &&
         st.integer_is(7, u.model_dim) && st.integer_is(8, u.model_ver) && st.text_is(9, u.excerpt);
}

}  // namespace

std::expected<std::vector<std::size_t>, RagError> changed_rows(IndexState& s, std::span<const Unit> units) {
  if (units.empty()) return std::vector<std::size_t>{};
  auto reader = s.registry_readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  return rows_that_differ(
      reader->get(),
      "SELECT corpus, project, kind, native_id, ord, content_sha, model, model_dim, model_ver, excerpt "
      "FROM units WHERE id = ?1",
      units.size(), [&](std::size_t i) { return stored_unit_id(units[i].id); },
      [&](const Stmt& st, std::size_t i) { return same_row(st, units[i]); });
}

std::expected<std::vector<std::int64_t>, RagError> registry_ids(IndexState& s) {
  auto reader = s.registry_readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto st = Stmt::prepare(reader->get(), "SELECT id FROM units WHERE id >= ?1 ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::int64_t> ids;
  RAG_TRY(each_part(
      *st, kDiffRowsPerRead, [&](const Stmt& row) { ids.push_back(row.column_int64(0)); },
      [] { return std::expected<bool, RagError>(true); }));
  return ids;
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

// Pool of read connections.

ReadPool::Lease::~Lease() {
  if (owner_ != nullptr) owner_->returned(std::move(db_));
}

std::expected<ReadPool::Lease, RagError> ReadPool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(RagError(kIndexClosed));
    ++lent_;
    if (!idle_.empty()) {
      Db db = std::move(idle_.back());
      idle_.pop_back();
      lent_dbs_.push_back(db.get());
      return Lease(this, std::move(db));
    }
  }
  // Counted as lent already, so a close waits for this open too.
  auto db = open_db(path_);
  if (db) {
    if (auto mapped = exec(db->get(), "PRAGMA mmap_size=268435456"); !mapped) db = std::unexpected(mapped.error());
  }
  if (!db) {
    returned(Db());
    return std::unexpected(std::move(db.error()));
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      lent_dbs_.push_back(db->get());
      return Lease(this, std::move(*db));
    }
  }
  // A close began meanwhile: it waits for this open, and would not
  // interrupt a statement that has not started yet.
  returned(Db());
  return std::unexpected(RagError(kIndexClosed));
}

void ReadPool::returned(Db db) {
  {
    std::lock_guard lock(mu_);
    --lent_;
    if (db) std::erase(lent_dbs_, db.get());
    if (db && !closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(db));
  }
  returned_.notify_all();
  // A connection the pool does not keep closes here, outside the lock.
}

void ReadPool::close(std::chrono::milliseconds wait) {
  closing_.store(true, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.clear();
  // Safe from another thread; a read under way fails with "interrupted" and
  // its connection comes back.
  for (sqlite3* db : lent_dbs_) sqlite3_interrupt(db);
  returned_.wait_for(lock, wait, [&] { return lent_ == 0; });
}

}  // namespace velmora::rag::internal
