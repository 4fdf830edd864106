/*
 * Writes and reads the `units` table with prepared statements, and writes vector rows along with
 * it. The writes, the two single-value queries and the rows kept from the open go through
 * `with_registry`, while the reads that return lists borrow a connection from `readers()`. Ids
 * pass through `stored_unit_id` on the way in; they are ordered as signed integers in the table,
 * so lists promised in unit-id order are sorted again after reading. Errors from SQLite become
 * `RagError` values here, and a failed write does not undo the writes that ran before it.
 */
#include "velmora_rag/internal/registry.hpp"

#include <algorithm>
#include <string>

#include "velmora_sqlite/pager.hpp"
#include "velmora_sqlite/transaction.hpp"

namespace velmora::rag::internal {

// The parameter numbers are a contract with `bind_unit`: a column added or moved here must move
// there too, and in `same_row` if it is to count as a change. REPLACE deletes the old row before
// inserting, so a column not listed takes its default and does not keep its former value.
const char* upsert_unit_sql() {
  return "INSERT OR REPLACE INTO units (id, corpus, project, kind, native_id, ord, content_sha, model, model_dim, "
         "model_ver, excerpt) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
}

// Expects a statement that is freshly prepared or reset, since SQLite refuses to bind to one that
// is still running. Project is the one value that may be absent; the first binding that fails ends
// the function.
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
  // IMMEDIATE takes the write lock at the start, so a busy database shows up before `body` has
  // done anything, not half-way through it.
  auto tx = sqlite::WriteTransaction::begin(db, sqlite::Begin::immediate);
  if (!tx) return std::unexpected(rag_error(tx.error()));
  auto outcome = body();
  if (!tx->open()) return outcome;  // SQLite already rolled back
  // A failed COMMIT is rolled back as the guard goes.
  if (auto c = tx->commit(); !c && outcome) return std::unexpected(rag_error(c.error()));
  // Also reached when both `body` and the commit failed: the error of `body` is the one returned,
  // as it came first.
  return outcome;
}

std::expected<void, RagError> upsert_units(IndexState& s, std::span<const UnitWrite> writes,
                                           const VectorRowsCommitted& committed) {
  // A pass is one hold of the registry and one transaction. `next` is advanced inside the lambda,
  // so the following pass resumes where the last one stopped: with a limit of 100 and 250 writes,
  // passes start at 0, 100 and 200, or sooner where the time runs out.
  for (std::size_t next = 0; next < writes.size();) {
    std::vector<std::pair<std::size_t, std::int64_t>> seqs;
    std::expected<void, RagError> outcome;
    bool landed = false;
    // Two kinds of failure are kept apart. Failing to prepare or begin is returned from the lambda
    // and leaves at once, as nothing was written in this pass; a failing statement goes into
    // `outcome`, so that the commit and the callback below still happen.
    RAG_TRY(s.with_registry([&](RegistryConn& r) -> std::expected<void, RagError> {
      auto st = prepare(r.db, upsert_unit_sql());
      if (!st) return std::unexpected(std::move(st.error()));
      auto vector_st = prepare(r.db, put_vector_row_sql());
      if (!vector_st) return std::unexpected(std::move(vector_st.error()));
      auto tx = sqlite::WriteTransaction::begin(r.db, sqlite::Begin::immediate);
      if (!tx) return std::unexpected(rag_error(tx.error()));
      outcome = [&]() -> std::expected<void, RagError> {
        const TransactionTime time;
        const std::size_t end = std::min(writes.size(), next + kUnitsPerTransaction);
        // The first write of a pass runs whatever the clock says. Without `next == first`, a pass
        // whose time was already over would write nothing and the outer loop would never end.
        for (const std::size_t first = next; next < end && (next == first || !time.over()); ++next) {
          const auto& w = writes[next];
          if (w.vector) {
            auto seq = put_vector_row(*vector_st, *w.vector);
            if (!seq) return std::unexpected(std::move(seq.error()));
            seqs.emplace_back(next, *seq);
          }
          if (w.row) {
            // The statement is reused for each row, so it is reset before binding. The second
            // reset comes after the result has been saved in `done`, and ends the statement
            // whether it succeeded or not.
            st->reset();
            auto done = bind_unit(*st, *w.row);
            if (done) done = rag_result(st->run());
            st->reset();
            if (!done) {
              // The unit's vector row does not outlast its failed row.
              if (w.vector) {
                auto undo = prepare(r.db, delete_vector_row_sql());
                // The last entry of `seqs` is this write's own, added just above. It is removed
                // only when the delete succeeded; if the delete fails, the vector row is still
                // there to be committed and has to be told.
                if (undo && undo->bind_int64(1, stored_unit_id(w.vector->id)) && undo->run()) seqs.pop_back();
              }
              return std::unexpected(std::move(done.error()));
            }
          }
        }
        st->reset();
        return {};
      }();
      // As separate statements would have left it: what ran before a
      // failure is committed. SQLite may have rolled back by itself.
      if (tx->open()) {
        // `landed` is set by a successful commit alone, so rows that were rolled back are never
        // told. A commit error replaces a success but not an earlier statement error.
        if (auto c = tx->commit(); c)
          landed = true;
        else if (outcome)
          outcome = std::unexpected(rag_error(c.error()));
      }
      return {};
    }));
    // Comes before the check of `outcome`, so that vector rows committed ahead of a failing
    // statement are told before the function returns the failure. A pass that wrote no vector rows
    // makes no call.
    if (landed && !seqs.empty() && committed) committed(seqs);
    if (!outcome) return outcome;
  }
  return {};
}

namespace {

// The column numbers follow the SELECT in `changed_rows`. An absent project equals a stored NULL
// and nothing else, so a unit without a project differs from a row whose project is an empty text.
bool same_row(const Stmt& st, const Unit& u) {
  const bool project = u.project ? st.text_is(1, *u.project) : st.column_type(1) == sqlite::Type::null;
  return st.text_is(0, corpus_name(u.corpus)) && project && st.text_is(2, u.kind) && st.text_is(3, u.native_id) &&
         st.integer_is(4, u.ord) && st.text_is(5, u.content_sha) && st.text_is(6, u.model) &&
         st.integer_is(7, u.model_dim) && st.integer_is(8, u.model_ver) && st.text_is(9, u.excerpt);
}

}  // namespace

std::expected<std::vector<std::size_t>, RagError> changed_rows(IndexState& s, std::span<const Unit> units) {
  if (units.empty()) return std::vector<std::size_t>{};
  auto reader = s.readers().acquire();
  if (!reader) return std::unexpected(rag_error(reader.error()));
  // The helper works by position: the first lambda gives the id to look up for position i, the
  // second says whether the row found equals `units[i]`. The positions it returns therefore index
  // `units` directly.
  return rag_result(sqlite::rows_that_differ(
      reader->get(),
      "SELECT corpus, project, kind, native_id, ord, content_sha, model, model_dim, model_ver, excerpt "
      "FROM units WHERE id = ?1",
      units.size(), [&](std::size_t i) { return stored_unit_id(units[i].id); },
      [&](const Stmt& st, std::size_t i) { return same_row(st, units[i]); }));
}

std::expected<std::vector<std::int64_t>, RagError> registry_ids(IndexState& s) {
  auto reader = s.readers().acquire();
  if (!reader) return std::unexpected(rag_error(reader.error()));
  // `?1` is the lowest id to read and `?2` the most rows, the form `each_part` needs to read the
  // table in parts. The ORDER BY lets a part resume past the ids already read.
  auto st = prepare(reader->get(), "SELECT id FROM units WHERE id >= ?1 ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::int64_t> ids;
  RAG_SQL(sqlite::each_part(
      *st, sqlite::kRowsPerRead, [&](const Stmt& row) { ids.push_back(row.column_int64(0)); }, [] { return true; }));
  return ids;
}

// SQLite makes these values comparable only when they are read on the same connection. A number
// read through another connection says nothing about whether the registry changed.
std::expected<std::int64_t, RagError> registry_data_version(Db& db) {
  auto st = prepare(db, "PRAGMA data_version");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(rag_error(row.error()));
  return st->column_int64(0);
}

std::expected<ProjectRows, RagError> take_project_rows(IndexState& s, const std::string& project,
                                                       std::stop_token stop) {
  // The result has two layers: an error ends the call, while an empty optional means that nothing
  // usable was kept from the open and the table must be read.
  auto kept = s.with_registry([&](RegistryConn& r) -> std::expected<std::optional<ProjectRows>, RagError> {
    if (!r.rows_at_open) return std::nullopt;
    auto version = registry_data_version(r.db);
    if (!version) return std::unexpected(std::move(version.error()));
    // One foreign commit drops the kept rows of all projects, as the version does not tell which
    // rows it touched.
    if (*version != r.rows_at_open->data_version) {
      r.rows_at_open.reset();  // another process wrote the registry since
      return std::nullopt;
    }
    // The model list is copied because the rows of the other projects still refer to it by
    // position. This project's rows are moved out and their entry erased, so they are handed out
    // once; a project without an entry gets no rows, and no fresh read follows.
    ProjectRows out{r.rows_at_open->models, {}};
    if (auto it = r.rows_at_open->by_project.find(project); it != r.rows_at_open->by_project.end()) {
      out.rows = std::move(it->second);
      r.rows_at_open->by_project.erase(it);
    }
    return out;
  });
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) return std::move(**kept);
  // The table in id order ("+" keeps the planner off the project index,
  // which would cost a lookup in the table for every row).
  auto reader = s.readers().acquire();
  if (!reader) return std::unexpected(rag_error(reader.error()));
  auto st = prepare(reader->get(),
                    "SELECT id, content_sha, model, model_dim, model_ver FROM units WHERE +corpus = 'workspace' AND "
                    "+project = ?3 AND id >= ?1 ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  ProjectRows out;
  const auto dim = static_cast<std::int64_t>(s.dim());
  RAG_SQL(sqlite::each_part(
      *st, sqlite::kRowsPerRead,
      [&](const Stmt& row) {
        // The text views point into the current row and end with the next step, so the digest is
        // parsed and a new model copied before the callback returns.
        auto sha = row.text_view(1);
        auto digest = sha ? parse_content_sha(*sha) : std::nullopt;
        auto model = row.text_view(2);
        if (!digest || !model) return;
        // Each model name is stored once and rows hold its position. With models {a, b}, a row of
        // model c appends it and gets 2, while a later row of model a gets 0. `m` is set again
        // from `insert`, since growing the vector invalidates the old iterator.
        auto m = std::find(out.models.begin(), out.models.end(), *model);
        if (m == out.models.end()) m = out.models.insert(m, std::string(*model));
        out.rows.push_back({loaded_unit_id(row.column_int64(0)), *digest,
                            static_cast<std::uint32_t>(m - out.models.begin()),
                            row.integer_is(3, dim) && row.integer_is(4, 1)});
      },
      [&] { return !stop.stop_requested(); }, [&](Stmt& part) { return part.bind_text(3, project); }));
  // The lambda above ends the reading between parts when a stop is requested. This check turns the
  // possibly short list into an error, so a caller never takes it for the whole project.
  if (stop.stop_requested()) return std::unexpected(RagError(RagErrc::stopped, kReadStopped));
  // Read by stored (signed) id; looked up by unit id.
  std::sort(out.rows.begin(), out.rows.end(), [](const RowSummary& a, const RowSummary& b) { return a.id < b.id; });
  return out;
}

std::expected<std::vector<std::uint64_t>, RagError> ids_without_rows(IndexState& s,
                                                                     std::span<const std::uint64_t> ids) {
  if (ids.empty()) return std::vector<std::uint64_t>{};
  auto reader = s.readers().acquire();
  if (!reader) return std::unexpected(rag_error(reader.error()));
  // The comparison accepts any row that was found, so the positions left over are those of ids
  // with no row at all.
  auto absent = rag_result(sqlite::rows_that_differ(
      reader->get(), "SELECT 1 FROM units WHERE id = ?1", ids.size(),
      [&](std::size_t i) { return stored_unit_id(ids[i]); }, [](const Stmt&, std::size_t) { return true; }));
  if (!absent) return std::unexpected(std::move(absent.error()));
  std::vector<std::uint64_t> out;
  out.reserve(absent->size());
  for (std::size_t i : *absent) out.push_back(ids[i]);
  return out;
}

std::expected<std::vector<RowIdentity>, RagError> row_identities(IndexState& s, std::span<const std::uint64_t> ids,
                                                                 std::stop_token stop) {
  std::vector<RowIdentity> out;
  if (ids.empty()) return out;
  auto reader = s.readers().acquire();
  if (!reader) return std::unexpected(rag_error(reader.error()));
  auto st = prepare(reader->get(), "SELECT corpus, project, kind, native_id FROM units WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  // With 500 lookups to a transaction, 1200 ids would be read in passes starting at 0, 500 and
  // 1000. Rows in different passes may come from different states of the table, as each pass has
  // its own snapshot.
  for (std::size_t from = 0; from < ids.size(); from += sqlite::kRowsPerRead) {
    if (stop.stop_requested()) return std::unexpected(RagError(RagErrc::stopped, kReadStopped));
    auto tx = sqlite::ReadTransaction::begin(reader->get());
    if (!tx) return std::unexpected(rag_error(tx.error()));
    for (std::size_t i = from; i < std::min(ids.size(), from + sqlite::kRowsPerRead); ++i) {
      st->reset();
      RAG_SQL(st->bind_int64(1, stored_unit_id(ids[i])));
      auto row = st->step();
      if (!row) return std::unexpected(rag_error(row.error()));
      if (!*row) continue;
      auto corpus = text_column(*st, 0), kind = text_column(*st, 2), native = text_column(*st, 3);
      // Project is not checked here because it may be NULL; the other three must be text for the
      // row to count.
      if (!corpus || !kind || !native) continue;
      out.push_back({ids[i], std::move(*corpus), text_column(*st, 1), std::move(*kind), std::move(*native)});
    }
    // Ends the last lookup before the read transaction closes, as a statement still running would
    // keep the snapshot in use.
    st->reset();
  }
  return out;
}

std::expected<std::vector<std::string>, RagError> registry_projects(IndexState& s) {
  auto reader = s.readers().acquire();
  if (!reader) return std::unexpected(rag_error(reader.error()));
  auto st = prepare(reader->get(), "SELECT project FROM units WHERE project > ?1 ORDER BY project LIMIT 1");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::string> out;
  // Seeks from one distinct project to the next instead of scanning the rows: for projects a, a, b
  // it finds a, then b, then nothing. Rows with a NULL project never match, as a comparison with
  // NULL is not true.
  for (std::string after;;) {
    st->reset();
    RAG_SQL(st->bind_text(1, after));
    auto row = st->step();
    if (!row) return std::unexpected(rag_error(row.error()));
    if (!*row) break;
    // SQLite sorts blobs after all text, so once a value past a text bound is not text, no text
    // project can follow and stopping loses none.
    auto project = text_column(*st, 0);
    if (!project) break;  // a project that is not text: none after it is read
    // Copied before the move below, because the next seek binds it as its lower bound.
    after = *project;
    out.push_back(std::move(*project));
  }
  st->reset();
  return out;
}

std::expected<std::vector<std::uint64_t>, RagError> project_row_ids(IndexState& s, const std::string& project) {
  auto reader = s.readers().acquire();
  if (!reader) return std::unexpected(rag_error(reader.error()));
  auto st =
      prepare(reader->get(),
              "SELECT id FROM units WHERE project = ?3 AND corpus = 'workspace' AND id >= ?1 ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::uint64_t> out;
  // The last lambda binds the project as `?3`, apart from the two parameters used for reading in
  // parts.
  RAG_SQL(sqlite::each_part(
      *st, sqlite::kRowsPerRead, [&](const Stmt& row) { out.push_back(loaded_unit_id(row.column_int64(0))); },
      [] { return true; }, [&](Stmt& part) { return part.bind_text(3, project); }));
  // The statement orders by the signed stored id, which can differ from the order of the unsigned
  // unit ids.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::uint64_t, RagError> count_corpus(IndexState& s, Corpus corpus) {
  return s.with_registry([&](RegistryConn& r) -> std::expected<std::uint64_t, RagError> {
    auto st = prepare(r.db, "SELECT COUNT(*) FROM units WHERE corpus = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    RAG_SQL(st->bind_text(1, corpus_name(corpus)));
    auto row = st->step();
    if (!row) return std::unexpected(rag_error(row.error()));
    // COUNT yields a row even when nothing matches, so an unknown corpus gives 0 and not an error.
    const std::int64_t n = *row ? st->column_int64(0) : 0;
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  });
}

// Without an ORDER BY, SQLite chooses which row answers, so the result stands for the whole table
// only while all rows share one model. A model that does not read as text also gives an empty
// string, just as an empty table does.
std::expected<std::string, RagError> first_model(IndexState& s) {
  return s.with_registry([&](RegistryConn& r) -> std::expected<std::string, RagError> {
    auto st = prepare(r.db, "SELECT model FROM units LIMIT 1");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(rag_error(row.error()));
    if (!*row) return std::string();
    return text_column(*st, 0).value_or(std::string());
  });
}

}  // namespace velmora::rag::internal
