// The registry's rows of the units: written, deleted and read by corpus.
#include <algorithm>

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/internal/vector_rows.hpp"
#include "velmora_rag/unified_index.hpp"

namespace velmora::rag {

using internal::Stmt;

namespace {

// Runs a prepared statement whose only parameter is an integer id, so one statement can serve a
// whole list. The first reset is needed because SQLite refuses to bind on a statement still in
// progress. The result is kept in `r` across the second reset, so a failed run is still reported
// after the statement is released.
std::expected<void, RagError> run_on_rowid(Stmt& st, std::int64_t rowid) {
  st.reset();
  RAG_SQL(st.bind_int64(1, rowid));
  auto r = st.run();
  st.reset();
  return internal::rag_result(std::move(r));
}

}  // namespace

std::expected<void, RagError> upsert_unit(UnifiedIndex& index, const Unit& unit) {
  auto& s = internal::state_of(index);
  // Refused before the registry is touched, so a read-only index gives its own error rather than
  // one from SQLite.
  if (auto refused = s.read_only_error()) return std::unexpected(std::move(*refused));
  return s.with_registry([&](internal::RegistryConn& r) -> std::expected<void, RagError> {
    auto st = internal::prepare(r.db, internal::upsert_unit_sql());
    if (!st) return std::unexpected(std::move(st.error()));
    RAG_TRY(internal::bind_unit(*st, unit));
    return internal::rag_result(st->run());
  });
}

// Deletes in parts, each in a transaction of its own. When a later part fails, the earlier parts
// stay deleted, so a caller that gets an error can't assume nothing changed. An empty span
// succeeds without opening a transaction, unless the index is read-only.
std::expected<void, RagError> delete_unit_row(UnifiedIndex& index, std::span<const std::uint64_t> ids) {
  auto& s = internal::state_of(index);
  if (auto refused = s.read_only_error()) return std::unexpected(std::move(*refused));
  for (std::size_t from = 0; from < ids.size(); from += internal::kUnitsPerTransaction) {
    const auto part = ids.subspan(from, std::min(internal::kUnitsPerTransaction, ids.size() - from));
    RAG_TRY(s.with_registry([&](internal::RegistryConn& r) -> std::expected<void, RagError> {
      // A unit's vector row goes with its row, in the same transaction.
      auto st = internal::prepare(r.db, "DELETE FROM units WHERE id = ?1");
      if (!st) return std::unexpected(std::move(st.error()));
      auto vector_st = internal::prepare(r.db, internal::delete_vector_row_sql());
      if (!vector_st) return std::unexpected(std::move(vector_st.error()));
      // Both statements are prepared before the transaction opens, so a failure to prepare leaves
      // nothing to roll back, and they are reused for each id of the part.
      return internal::in_write_transaction(r.db, [&]() -> std::expected<void, RagError> {
        for (std::uint64_t id : part) {
          // Rows are keyed by the signed form: an id of 2^63 or more is looked up as a negative
          // number, and binding must go through the same conversion that stored it.
          RAG_TRY(run_on_rowid(*vector_st, stored_unit_id(id)));
          RAG_TRY(run_on_rowid(*st, stored_unit_id(id)));
        }
        return std::expected<void, RagError>{};
      });
    }));
  }
  return {};
}

// Reads the key columns of one corpus, in no promised order since the query has no ORDER BY. A
// failed step drops the rows read so far and returns the error, so a caller never takes a partial
// list for the whole.
std::expected<std::vector<RegistryKeyRow>, RagError> registry_rows_of_corpus(UnifiedIndex& index, Corpus corpus) {
  return internal::state_of(index).with_registry(
      [&](internal::RegistryConn& r) -> std::expected<std::vector<RegistryKeyRow>, RagError> {
        auto st = internal::prepare(r.db, "SELECT native_id, ord, id, content_sha FROM units WHERE corpus = ?1");
        if (!st) return std::unexpected(std::move(st.error()));
        RAG_SQL(st->bind_text(1, corpus_name(corpus)));
        std::vector<RegistryKeyRow> rows;
        for (;;) {
          auto step = st->step();
          if (!step) return std::unexpected(internal::rag_error(step.error()));
          if (!*step) break;
          auto native = internal::text_column(*st, 0);
          auto sha = internal::text_column(*st, 3);
          // A row with a column of the wrong type is skipped rather than failing the read of the
          // whole corpus.
          if (!native || !sha || st->column_type(1) != sqlite::Type::integer ||
              st->column_type(2) != sqlite::Type::integer)
            continue;
          const std::int64_t ord = st->column_int64(1);
          // An ord that doesn't fit 32 bits is read as 0: -1 and 4294967296 both become 0, while
          // 4294967295 is kept.
          rows.push_back({std::move(*native), ord < 0 || ord > UINT32_MAX ? 0u : static_cast<std::uint32_t>(ord),
                          loaded_unit_id(st->column_int64(2)), std::move(*sha)});
        }
        return rows;
      });
}

}  // namespace velmora::rag
