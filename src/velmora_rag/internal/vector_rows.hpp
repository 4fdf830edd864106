#pragma once
// The registry's vector rows: each unit's vector as the dense backend holds
// it, saved in registry.sqlite with the unit's row, in the same transaction,
// and deleted with it. Every daemon on the root reads the rows written since
// it last looked, so a unit another daemon wrote is found by its vector from
// the next query on, and a start loads the vectors added since unified.tvim
// was saved instead of embedding their units again.
//
//   unit_vectors(seq INTEGER PRIMARY KEY AUTOINCREMENT,
//                id INTEGER NOT NULL UNIQUE,    -- the unit id, stored as units.id
//                content_sha BLOB NOT NULL,     -- the 32 bytes of the digest of
//                                               -- the text it was embedded from
//                vector BLOB NOT NULL)          -- TurboBackend::stored_forms:
//                                               -- 192 code bytes, then the f32 scale
//
// `seq` grows with every write and is never used again (AUTOINCREMENT), and
// writers take turns in the file, so every snapshot of the table holds all
// rows up to its last seq: "the rows after n" are exactly what was written
// since a reader saw n. A unit written again gets a new row (and seq); a
// unit deleted loses it, and a query then passes its vector over, as it does
// any vector without a units row. A row is used only while its content_sha
// is that of its units row (an older daemon, which knows nothing of this
// table, may have rewritten the units row).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <utility>

#include "velmora_rag/error.hpp"
#include "velmora_rag/internal/index_db.hpp"
#include "velmora_rag/internal/vector_content.hpp"

namespace velmora::rag::internal {

class IndexState;

// The table, for the units schema script (IF NOT EXISTS: a registry of an
// earlier version gets it at its first open by this one; older readers never
// name it).
inline constexpr const char* kVectorRowsSchema =
    "CREATE TABLE IF NOT EXISTS unit_vectors (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  id INTEGER NOT NULL UNIQUE,\n"
    "  content_sha BLOB NOT NULL,\n"
    "  vector BLOB NOT NULL\n"
    ");\n";

// One vector row to write: the unit, the digest of its text and the stored
// form of its vector.
struct VectorRow {
  std::uint64_t id = 0;
  ContentDigest sha{};
  std::span<const std::uint8_t> vector;
};

// The statements a write transaction runs for vector rows: the replacing
// insert, which answers the row's seq (RETURNING), and the delete by unit id.
[[nodiscard]] const char* put_vector_row_sql();
[[nodiscard]] const char* delete_vector_row_sql();
// Runs put_vector_row_sql() prepared as `st` for `row`; the row's seq.
[[nodiscard]] std::expected<std::int64_t, RagError> put_vector_row(Stmt& st, const VectorRow& row);

// Reads the vector rows after `held` (when the registry's data_version moved
// since the last read, as it does at the first), in statements of
// sqlite::kRowsPerRead rows on a read connection, each part applied under
// the backend lock: a row whose units row holds the same content_sha, and
// whose unit's vector here is not of that row or a later one, replaces the
// unit's vector (and its filter values, from the units row). Then `held`
// moves on to the last row read. The number of vectors added. SQLite's error
// of a read (nothing is then marked read); a stop between parts ends it
// (kReadStopped). In the rows-followed section, which opens the registry,
// the dense and the rows-held sections one at a time.
[[nodiscard]] std::expected<std::size_t, RagError> follow_vector_rows(IndexState& s, std::stop_token stop = {});

}  // namespace velmora::rag::internal
