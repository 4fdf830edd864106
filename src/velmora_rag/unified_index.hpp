#pragma once
// `UnifiedIndex`: the unified retrieval index under <base>/rag. Each unit
// lives in three stores keyed by its unit id:
//   registry.sqlite  table `units`, one row per unit (durable per write)
//   lexical.xapian   a Xapian database, one document per unit addressed by
//                    the unit id (internal/lexical_index.hpp; durable and
//                    visible after commit_lexical)
//   unified.tvim     the dense vectors, in memory until persisted; each
//                    vector written since it was saved is also in
//                    registry.sqlite, table `unit_vectors`, committed with
//                    its row (internal/vector_rows.hpp), where every handle
//                    on the root reads it
//
// Thread-safety: one handle may be shared by any number of threads. Every
// function here takes exactly one of the handle's three locks (full-text
// writer mutex, dense backend reader-writer lock, registry mutex) for the
// duration of its store work; searches run on pooled readers and take no
// index lock. Changes queued by lexical_upsert_unit and lexical_delete_unit
// are shared by all callers of the handle: a commit makes every change
// queued so far visible.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "velmora_rag/error.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag {

class UnifiedIndex;
namespace internal {
class IndexState;
class IndexProbe;
IndexState& state_of(const UnifiedIndex& index);
}  // namespace internal

class UnifiedIndex {
 public:
  // In this order: creates `dir` with its missing parents; opens
  // `registry.sqlite` (created when missing; internal/index_db.hpp) and runs
  // the units schema script; loads `unified.tvim` when it exists (a file
  // that does not load, or holds vectors of another dimension than 384,
  // fails the open with the loader's text), else starts an empty dense
  // backend of dimension 384 and bit width 4; opens the Xapian database in
  // `lexical.xapian`, creating it when missing, failing with
  // kLexicalSchemaMismatch when it holds documents of another layout; reads
  // the filter values of the loaded vectors from their rows (rows that do
  // not read leave every filtered query failing with their error). The
  // full-text writer lock is taken per write, never kept. A stop (a signal
  // during the start) ends the load of the vectors, which fails the open
  // with the loader's "loading the vectors stopped", or the read of the rows,
  // which then count as not read; the start then ends without a re-index.
  // `probe` is for tests (internal/index_probe.hpp).
  [[nodiscard]] static std::expected<UnifiedIndex, RagError> open(const std::filesystem::path& dir,
                                                                  std::stop_token stop = {},
                                                                  internal::IndexProbe* probe = nullptr);

  UnifiedIndex(UnifiedIndex&&) noexcept;
  UnifiedIndex& operator=(UnifiedIndex&&) noexcept;
  ~UnifiedIndex();

  [[nodiscard]] const std::filesystem::path& root() const;
  // 384 and 4: fixed values of the handle, not read from unified.tvim.
  [[nodiscard]] std::size_t dim() const;
  [[nodiscard]] std::uint8_t bit_width() const;

 private:
  // This component's own code reaches the stores through the locked
  // sections of internal::IndexState (internal/index_state.hpp).
  friend internal::IndexState& internal::state_of(const UnifiedIndex& index);
  explicit UnifiedIndex(std::unique_ptr<internal::IndexState> s);
  std::unique_ptr<internal::IndexState> s_;
};

// What made the index's vectors: the model the embedder reports (an ML
// worker's reply names it; the units rows keep the embedder's fixed model
// id) and its vector of kModelCheckText. Saved in the vector record and
// loaded with it.
struct VectorsMake {
  std::string model;
  std::vector<float> check;
};
inline constexpr const char* kModelCheckText =
    "A fixed sentence the index embeds to tell whether the embedder's model is the one its vectors came from.";

// The same model: the same name, and check vectors of one length whose
// cosine is at least 0.999 and whose norms differ by at most 1% (a worker
// on other hardware or threads gives the same vectors to a few bits).
[[nodiscard]] bool same_make(const VectorsMake& a, const VectorsMake& b);

// Compares the embedder's make now with the one the loaded vectors were
// recorded with, and records `now` for the vectors the index adds. Another
// make: every vector goes (a unit then holds none and is embedded again, a
// query finds it by its words meanwhile), and the next save writes a vector
// file of this make only. Vectors without a record of their make were of no
// known text already. Takes the backend lock.
struct MakeCheck {
  enum class Outcome { same, recorded, changed };
  Outcome outcome = Outcome::recorded;
  std::optional<VectorsMake> before;  // for changed
  std::size_t dropped = 0;            // vectors that went
};
[[nodiscard]] MakeCheck adopt_vectors_make(UnifiedIndex& index, VectorsMake now);

// The dense vectors the index holds now (under the backend lock, shared),
// and those unified.tvim held when it was opened.
[[nodiscard]] std::size_t vector_count(UnifiedIndex& index);
[[nodiscard]] std::size_t vector_count_at_open(const UnifiedIndex& index);

// Why the index's folder cannot be written, for an index opened read only
// (its files are read as they are; every write fails with "cannot write in
// the index folder <dir>: <why>"), or none.
[[nodiscard]] std::optional<std::string> read_only_reason(const UnifiedIndex& index);

// Frees what the open read of the rows for the start-up's re-index; once
// the start-up is done. Takes the registry mutex.
void drop_rows_at_open(UnifiedIndex& index);

// UnifiedIndex::open(base / "rag").
[[nodiscard]] std::expected<UnifiedIndex, RagError> open_unified_index(const std::filesystem::path& base,
                                                                       std::stop_token stop = {},
                                                                       internal::IndexProbe* probe = nullptr);

// INSERT OR REPLACE of the unit's row (SQLite refreshes `updated_at`).
// SQLite's error on failure. Takes the registry mutex.
[[nodiscard]] std::expected<void, RagError> upsert_unit(UnifiedIndex& index, const Unit& unit);

// Deletes the row of each id in order; an id without a row is no error.
// Stops at the first SQLite failure, leaving the rows before it deleted.
// Takes the registry mutex.
[[nodiscard]] std::expected<void, RagError> delete_unit_row(UnifiedIndex& index, std::span<const std::uint64_t> ids);

// Queue the removal of the unit's document; queue its replacement by the
// unit's document (project "" when absent). Nothing is visible before
// commit_lexical. kIndexClosed once the files are closed. Take the
// full-text writer mutex.
[[nodiscard]] std::expected<void, RagError> lexical_delete_unit(UnifiedIndex& index, std::uint64_t id);
[[nodiscard]] std::expected<void, RagError> lexical_upsert_unit(UnifiedIndex& index, std::uint64_t id,
                                                                const UnitDraft& draft);
// Commits every queued change, in parts of 2,048 (each whole), waiting for
// another process's writer; searches that start after the return see them.
// A failed commit keeps the changes of its part and after queued for the
// next one.
[[nodiscard]] std::expected<void, RagError> commit_lexical(UnifiedIndex& index);

// One registry row's key for the library diff.
struct RegistryKeyRow {
  std::string native_id;
  std::uint32_t ord = 0;
  std::uint64_t id = 0;
  std::string content_sha;
};

// "SELECT native_id, ord, id, content_sha FROM units WHERE corpus = ?1";
// rows whose columns do not read as text/integers are skipped. Takes the
// registry mutex.
[[nodiscard]] std::expected<std::vector<RegistryKeyRow>, RagError> registry_rows_of_corpus(UnifiedIndex& index,
                                                                                           Corpus corpus);

// The ids of `rows` whose unit both other stores hold as the row says: a
// vector embedded from the row's content_sha (as the batch write recorded
// it; a vector loaded without its record is of unknown text) and a
// full-text document whose text hashes to it. A row whose vector or document
// is missing, or is of another text (the vector file of an earlier save, a
// write cut short), is not held. Reads the registry's vector rows written
// since the last look first (internal/vector_rows.hpp), takes the backend
// lock shared, releases it, then reads the last full-text commit on a
// reader of its own.
// SQLite's error on failure.
[[nodiscard]] std::expected<std::unordered_set<std::uint64_t>, RagError> units_held(
    UnifiedIndex& index, std::span<const RegistryKeyRow> rows);

// The ids of the dense vectors, and of the full-text documents of `corpus`,
// that have no registry row (of any corpus): what a write cut short or the
// vector file of an earlier save leaves behind. Each id once, vectors first.
// Reads the registry on read connections, the full text on a reader, and the
// backend under its lock shared. SQLite's error on failure.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, RagError> units_without_rows(UnifiedIndex& index,
                                                                                     Corpus corpus);

// The units schema script (every statement IF NOT EXISTS).
[[nodiscard]] const char* units_schema_sql();

}  // namespace velmora::rag
