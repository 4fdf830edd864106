#include "velmora_rag/internal/vector_rows.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_sqlite/pager.hpp"

namespace velmora::rag::internal {

const char* put_vector_row_sql() {
  return "INSERT OR REPLACE INTO unit_vectors (id, content_sha, vector) VALUES (?1, ?2, ?3) RETURNING seq";
}

const char* delete_vector_row_sql() { return "DELETE FROM unit_vectors WHERE id = ?1"; }

std::expected<std::int64_t, RagError> put_vector_row(Stmt& st, const VectorRow& row) {
  st.reset();
  RAG_SQL(st.bind_int64(1, stored_unit_id(row.id)));
  RAG_SQL(st.bind_blob(2, row.sha));
  RAG_SQL(st.bind_blob(3, row.vector));
  // The first step makes the change and answers the seq; the statement is
  // stepped to its end so nothing of it is left running.
  auto stepped = st.step();
  std::expected<std::int64_t, RagError> seq = std::unexpected(RagError("the vector row's insert answered no seq"));
  if (!stepped)
    seq = std::unexpected(rag_error(stepped.error()));
  else if (*stepped)
    seq = st.column_int64(0);
  if (seq) {
    if (auto rest = st.run(); !rest) seq = std::unexpected(rag_error(rest.error()));
  }
  st.reset();
  return seq;
}

namespace {

// One vector row as read, with the filter values and text of its units row.
struct ReadRow {
  std::int64_t seq = 0;
  std::uint64_t id = 0;
  ContentDigest sha{};
  std::size_t at = 0;  // its stored form in the part's bytes
  std::string corpus, kind;
  std::optional<std::string> project;
};

struct Part {
  std::vector<ReadRow> rows;
  std::vector<std::uint8_t> bytes;
  std::int64_t last = 0;
  void clear() {
    rows.clear();
    bytes.clear();
  }
};

// The row at `st` into `part`, when it is a vector of its units row's text
// in the backend's stored form; its seq is noted either way.
void take_row(const Stmt& st, std::size_t per, Part& part) {
  part.last = st.column_int64(0);
  const auto sha = st.blob_view(2);
  const auto vector = st.blob_view(3);
  const auto corpus = st.text_view(4), kind = st.text_view(6), unit_sha = st.text_view(7);
  if (!sha || sha->size() != ContentDigest{}.size() || !vector || vector->size() != per || !corpus || !kind ||
      !unit_sha)
    return;
  const auto text = parse_content_sha(*unit_sha);
  if (!text || std::memcmp(text->data(), sha->data(), sha->size()) != 0) return;
  ReadRow row;
  row.seq = part.last;
  row.id = loaded_unit_id(st.column_int64(1));
  std::memcpy(row.sha.data(), sha->data(), sha->size());
  row.at = part.bytes.size();
  row.corpus = std::string(*corpus);
  row.kind = std::string(*kind);
  if (auto project = st.text_view(5)) row.project = std::string(*project);
  part.bytes.insert(part.bytes.end(), vector->begin(), vector->end());
  part.rows.push_back(std::move(row));
}

// Under the backend lock: each row whose unit's vector here is older (or of
// no known row) replaces it. The number of vectors added.
std::size_t apply_part(DenseStores& d, const Part& part, std::size_t per) {
  std::vector<const ReadRow*> newer;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint8_t> bytes;
  for (const auto& row : part.rows) {
    if (auto seen = d.vector_content.row_of(row.id); seen && *seen >= row.seq) continue;
    newer.push_back(&row);
    ids.push_back(row.id);
    bytes.insert(bytes.end(), part.bytes.begin() + static_cast<std::ptrdiff_t>(row.at),
                 part.bytes.begin() + static_cast<std::ptrdiff_t>(row.at + per));
  }
  if (ids.empty()) return 0;
  for (std::uint64_t id : ids) d.vector_content.erase(id);
  (void)d.backend->replace_from_rows(ids, bytes);
  std::size_t added = 0;
  for (const ReadRow* row : newer) {
    if (!d.backend->contains(row->id)) continue;
    d.filters.set(row->id, row->corpus, row->project, row->kind);
    d.vector_content.insert_or_assign(row->id, row->sha, row->seq);
    ++added;
  }
  return added;
}

}  // namespace

std::expected<std::size_t, RagError> follow_vector_rows(IndexState& s, std::stop_token stop) {
  return s.following_rows([&](RowsFollowed& followed) -> std::expected<std::size_t, RagError> {
    if (!followed.table) return 0;
    auto version = s.with_registry([](RegistryConn& r) { return registry_data_version(r.db); });
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version == followed.version) return 0;
    const std::int64_t after = s.rows_held();
    // A calibration gives codes another meaning: such an index takes none.
    const auto per = s.read_dense([](const DenseStores& d) -> std::optional<std::size_t> {
      if (d.backend->calibrated()) return std::nullopt;
      return d.backend->stored_bytes();
    });
    if (!per) return 0;

    auto reader = s.readers().acquire();
    if (!reader) return std::unexpected(rag_error(reader.error()));
    auto st = prepare(reader->get(),
                      "SELECT v.seq, v.id, v.content_sha, v.vector, u.corpus, u.project, u.kind, u.content_sha "
                      "FROM unit_vectors v LEFT JOIN units u ON u.id = v.id "
                      "WHERE v.seq >= max(?1, ?3) ORDER BY v.seq LIMIT ?2");
    if (!st) return std::unexpected(std::move(st.error()));
    Part part;
    part.last = after;
    std::size_t added = 0;
    RAG_SQL(sqlite::each_part(
        *st, sqlite::kRowsPerRead, [&](const Stmt& row) { take_row(row, *per, part); },
        [&] {
          added += s.write_dense([&](DenseStores& d) { return apply_part(d, part, *per); });
          part.clear();
          return !stop.stop_requested();
        },
        [&](Stmt& p) { return p.bind_int64(3, after + 1); }));
    if (stop.stop_requested()) return std::unexpected(RagError(RagErrc::stopped, kReadStopped));
    followed.version = *version;
    s.rows_read_up_to(part.last);
    return added;
  });
}

}  // namespace velmora::rag::internal
