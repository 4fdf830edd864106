#include "velmora_rag/internal/registry.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "velmora_sqlite/pager.hpp"
#include "velmora_sqlite/transaction.hpp"

namespace velmora::rag::internal {

const char* upsert_unit_sql() {
  return "INSERT OR REPLACE INTO units (id, corpus, project, kind, native_id, ord, content_sha, model, model_dim, "
         "model_ver, excerpt) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
}

std::expected<void, RagError> bind_unit(Stmt& st, const Unit& u) {
  RAG_SQL(st.bind_int64(1, stored_unit_id(u.id)));
  RAG_SQL(st.bind_text(2, corpus_name(u.corpus)));
  RAG_SQL(st.bind_optional_text(3, u.project));
  RAG_SQL(st.bind_text(4, u.kind));
  RAG_SQL(st.bind_text(5, u.native_id));
  RAG_SQL(st.bind_int64(6, u.ord));
  RAG_SQL(st.bind_text(7, u.content_sha));
  RAG_SQL(st.bind_text(8, u.model));
  RAG_SQL(st.bind_int64(9, u.model_dim));
  RAG_SQL(st.bind_int64(10, u.model_ver));
  RAG_SQL(st.bind_text(11, u.excerpt));
  return {};
}

std::expected<void, RagError> in_write_transaction(Db& db, const std::function<std::expected<void, RagError>()>& body) {
  auto tx = sqlite::WriteTransaction::begin(db, sqlite::Begin::immediate);
  if (!tx) return std::unexpected(rag_error(tx.error()));
  auto outcome = body();
  if (!tx->open()) return outcome;  // SQLite already rolled back
  // A failed COMMIT is rolled back as the guard goes.
  if (auto c = tx->commit(); !c && outcome) return std::unexpected(rag_error(c.error()));
  return outcome;
}

std::expected<void, RagError> upsert_units(IndexState& s, std::span<const Unit> units) {
  for (std::size_t next = 0; next < units.size();) {
    std::lock_guard lock(s.registry_mu);
    auto st = prepare(s.registry, upsert_unit_sql());
    if (!st) return std::unexpected(std::move(st.error()));
    RAG_TRY(in_write_transaction(s.registry, [&]() -> std::expected<void, RagError> {
      const TransactionTime time;
      const std::size_t end = std::min(units.size(), next + kUnitsPerTransaction);
      for (const std::size_t first = next; next < end && (next == first || !time.over()); ++next) {
        st->reset();
        RAG_TRY(bind_unit(*st, units[next]));
        RAG_SQL(st->run());
      }
      st->reset();
      return std::expected<void, RagError>{};
    }));
  }
  return {};
}

namespace {

bool same_row(const Stmt& st, const Unit& u) {
  const bool project = u.project ? st.text_is(1, *u.project) : st.column_type(1) == sqlite::Type::null;
  return st.text_is(0, corpus_name(u.corpus)) && project && st.text_is(2, u.kind) && st.text_is(3, u.native_id) &&
         st.integer_is(4, u.ord) && st.text_is(5, u.content_sha) && st.text_is(6, u.model) &&
         st.integer_is(7, u.model_dim) && st.integer_is(8, u.model_ver) && st.text_is(9, u.excerpt);
}

}  // namespace

std::expected<std::vector<std::size_t>, RagError> changed_rows(IndexState& s, std::span<const Unit> units) {
  if (units.empty()) return std::vector<std::size_t>{};
  auto reader = s.registry_readers.acquire();
  if (!reader) return std::unexpected(rag_error(reader.error()));
  return rag_result(sqlite::rows_that_differ(
      reader->get(),
      "SELECT corpus, project, kind, native_id, ord, content_sha, model, model_dim, model_ver, excerpt "
      "FROM units WHERE id = ?1",
      units.size(), [&](std::size_t i) { return stored_unit_id(units[i].id); },
      [&](const Stmt& st, std::size_t i) { return same_row(st, units[i]); }));
}

std::expected<std::vector<std::int64_t>, RagError> registry_ids(IndexState& s) {
  auto reader = s.registry_readers.acquire();
  if (!reader) return std::unexpected(rag_error(reader.error()));
  auto st = prepare(reader->get(), "SELECT id FROM units WHERE id >= ?1 ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::int64_t> ids;
  RAG_SQL(sqlite::each_part(
      *st, sqlite::kRowsPerRead, [&](const Stmt& row) { ids.push_back(row.column_int64(0)); }, [] { return true; }));
  return ids;
}

namespace {

// The columns in order, each as its length and bytes (an absent project as
// a length no text has), hashed once.
class RowHasher {
 public:
  void text(std::string_view v) {
    number(v.size());
    buf_.append(v);
  }
  void absent() { number(UINT64_MAX); }
  void number(std::uint64_t v) { buf_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  [[nodiscard]] std::uint64_t done() const { return std::hash<std::string_view>{}(buf_); }

 private:
  std::string buf_;
};

}  // namespace

std::uint64_t row_hash(const Unit& u) {
  RowHasher h;
  h.text(corpus_name(u.corpus));
  if (u.project)
    h.text(*u.project);
  else
    h.absent();
  h.text(u.kind);
  h.text(u.native_id);
  h.number(u.ord);
  h.text(u.content_sha);
  h.text(u.model);
  h.number(u.model_dim);
  h.number(u.model_ver);
  h.text(u.excerpt);
  return h.done();
}

std::expected<std::vector<RowSummary>, RagError> project_rows(IndexState& s, const std::string& project,
                                                              std::string_view model, std::uint32_t model_dim) {
  auto reader = s.registry_readers.acquire();
  if (!reader) return std::unexpected(rag_error(reader.error()));
  auto st = prepare(reader->get(),
                    "SELECT id, corpus, project, kind, native_id, ord, content_sha, model, model_dim, model_ver, "
                    "excerpt FROM units WHERE corpus = 'workspace' AND project = ?3 AND id >= ?1 ORDER BY id "
                    "LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<RowSummary> rows;
  RAG_SQL(sqlite::each_part(
      *st, sqlite::kRowsPerRead,
      [&](const Stmt& row) {
        constexpr auto kInteger = sqlite::Type::integer;
        auto sha = row.text_view(6);
        auto digest = sha ? parse_content_sha(*sha) : std::nullopt;
        auto corpus = row.text_view(1), project_text = row.text_view(2), kind = row.text_view(3),
             native = row.text_view(4), model_text = row.text_view(7), excerpt = row.text_view(10);
        if (!digest || !corpus || !project_text || !kind || !native || !model_text || !excerpt ||
            row.column_type(5) != kInteger || row.column_type(8) != kInteger || row.column_type(9) != kInteger)
          return;
        RowHasher h;
        h.text(*corpus);
        h.text(*project_text);
        h.text(*kind);
        h.text(*native);
        h.number(static_cast<std::uint64_t>(row.column_int64(5)));
        h.text(*sha);
        h.text(*model_text);
        h.number(static_cast<std::uint64_t>(row.column_int64(8)));
        h.number(static_cast<std::uint64_t>(row.column_int64(9)));
        h.text(*excerpt);
        rows.push_back({loaded_unit_id(row.column_int64(0)), *digest,
                        *model_text == model && row.integer_is(8, model_dim) && row.integer_is(9, 1), h.done()});
      },
      [] { return true; }, [&](Stmt& part) { return part.bind_text(3, project); }));
  // Read by stored (signed) id; looked up by unit id.
  std::sort(rows.begin(), rows.end(), [](const RowSummary& a, const RowSummary& b) { return a.id < b.id; });
  return rows;
}

std::expected<std::uint64_t, RagError> count_corpus(IndexState& s, Corpus corpus) {
  std::lock_guard lock(s.registry_mu);
  auto st = prepare(s.registry, "SELECT COUNT(*) FROM units WHERE corpus = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  RAG_SQL(st->bind_text(1, corpus_name(corpus)));
  auto row = st->step();
  if (!row) return std::unexpected(rag_error(row.error()));
  const std::int64_t n = *row ? st->column_int64(0) : 0;
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<std::string, RagError> first_model(IndexState& s) {
  std::lock_guard lock(s.registry_mu);
  auto st = prepare(s.registry, "SELECT model FROM units LIMIT 1");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(rag_error(row.error()));
  if (!*row) return std::string();
  return text_column(*st, 0).value_or(std::string());
}

}  // namespace velmora::rag::internal
