#pragma once
// Registry statements the batch write, the manifest and the query share.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/vector_rows.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag::internal {

// The upsert statement of `upsert_unit` with the unit's eleven values bound.
[[nodiscard]] std::expected<void, RagError> bind_unit(Stmt& st, const Unit& unit);
[[nodiscard]] const char* upsert_unit_sql();

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT on `db`. When `body` fails
// part-way, what it did before the failure is still committed (as separate
// statements would have left it) and its failure is returned; a failed
// COMMIT rolls back and is returned.
[[nodiscard]] std::expected<void, RagError> in_write_transaction(
    Db& db, const std::function<std::expected<void, RagError>()>& body);

// One unit's registry write: its units row and its vector row, each when
// set, in one transaction (the vector row first, so a committed units row
// never lacks the vector row written with it).
struct UnitWrite {
  const Unit* row = nullptr;
  std::optional<VectorRow> vector;
};
// Told, after each commit and with no index lock held, the positions among
// the writes of the vector rows it committed, with their seqs (ascending,
// one after another).
using VectorRowsCommitted = std::function<void(std::span<const std::pair<std::size_t, std::int64_t>>)>;

// Every write in order with one prepared statement of each kind, in
// transactions of at most kUnitsPerTransaction writes and about
// kTransactionTime, each under its own hold of the registry mutex (so no
// write holds the file for long, whatever the number of units). On a
// failing statement the statements before it are still committed (and
// told) and the failure is returned.
[[nodiscard]] std::expected<void, RagError> upsert_units(IndexState& s, std::span<const UnitWrite> writes,
                                                         const VectorRowsCommitted& committed = {});

// The positions among `units` of those whose stored row is absent or differs
// in any column but `updated_at` from what upsert_unit would write, read on
// a read connection of the registry in one transaction (no index lock).
[[nodiscard]] std::expected<std::vector<std::size_t>, RagError> changed_rows(IndexState& s,
                                                                             std::span<const Unit> units);

// The stored ids of every registry row, ascending, read on a read
// connection sqlite::kRowsPerRead rows a statement (each a snapshot of its
// own).
[[nodiscard]] std::expected<std::vector<std::int64_t>, RagError> registry_ids(IndexState& s);

// The registry's data version on `db`, the registry connection (under its
// section): it moves with every commit of another connection, this
// process's included.
[[nodiscard]] std::expected<std::int64_t, RagError> registry_data_version(Db& db);

// The rows of corpus workspace and `project` whose vectors the index holds,
// as summaries (by id): those read at the open when no other connection has
// written the registry since (and then dropped), else read now on a read
// connection, sqlite::kRowsPerRead rows a statement. A row whose columns do
// not read is left out (its unit is then written again). Takes the
// registry mutex, and the backend lock shared for a fresh read. A stop ends
// a fresh read between its statements (kReadStopped).
[[nodiscard]] std::expected<ProjectRows, RagError> take_project_rows(IndexState& s, const std::string& project,
                                                                     std::stop_token stop = {});

// One registry row's identity: its corpus, project, kind and native_id.
struct RowIdentity {
  std::uint64_t id = 0;
  std::string corpus;
  std::optional<std::string> project;
  std::string kind, native_id;
};
// The rows of those of `ids` that have one, in `ids` order, read on a read
// connection in transactions of sqlite::kRowsPerRead lookups; a row whose
// columns do not read as text is left out. A stop ends it between
// transactions (kReadStopped).
[[nodiscard]] std::expected<std::vector<RowIdentity>, RagError> row_identities(IndexState& s,
                                                                               std::span<const std::uint64_t> ids,
                                                                               std::stop_token stop = {});

// The distinct projects of the registry's rows (through the index on
// `project`, one seek per project), and the ids of the rows of corpus
// workspace and `project`, ascending. On a read connection.
[[nodiscard]] std::expected<std::vector<std::string>, RagError> registry_projects(IndexState& s);
[[nodiscard]] std::expected<std::vector<std::uint64_t>, RagError> project_row_ids(IndexState& s,
                                                                                  const std::string& project);

// Those of `ids` that have no registry row, read on a read connection in
// transactions of sqlite::kRowsPerRead lookups.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, RagError> ids_without_rows(IndexState& s,
                                                                                   std::span<const std::uint64_t> ids);

// "SELECT COUNT(*) FROM units WHERE corpus = ?1" (negative reads as 0).
[[nodiscard]] std::expected<std::uint64_t, RagError> count_corpus(IndexState& s, Corpus corpus);
// "SELECT model FROM units LIMIT 1"; empty when there is no row.
[[nodiscard]] std::expected<std::string, RagError> first_model(IndexState& s);

}  // namespace velmora::rag::internal
