/*
 * Reads units from the registry as hits and tests a hit against a query's filter. fetch_rows takes
 * the registry lock once for the whole batch and runs one prepared statement per id, so slot i of
 * the result belongs to ids[i]. A missing or malformed row leaves its slot empty, while an SQLite
 * failure ends the batch. row_matches needs no lock, as it compares only values already copied
 * into the hit.
 */
#include "velmora_rag/internal/hit_rows.hpp"

#include <utility>

#include "velmora_rag/internal/index_state.hpp"

namespace velmora::rag::internal {

namespace {

// Out of range becomes 0 instead of wrapping: -1 and 4294967296 both give 0, 4294967295 is kept.
std::uint32_t to_u32(std::int64_t v) { return v < 0 || v > UINT32_MAX ? 0u : static_cast<std::uint32_t>(v); }

}  // namespace

std::expected<std::vector<std::optional<RagHit>>, RagError> fetch_rows(IndexState& s,
                                                                       std::span<const std::uint64_t> ids) {
  std::vector<std::optional<RagHit>> out(ids.size());
  if (ids.empty()) return out;
  return s.with_registry([&](RegistryConn& r) -> std::expected<std::vector<std::optional<RagHit>>, RagError> {
    auto st = prepare(r.db,
                      "SELECT id, corpus, project, kind, native_id, ord, content_sha, model, model_dim, "
                      "model_ver, excerpt FROM units WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));

    for (std::size_t i = 0; i < ids.size(); ++i) {
      // SQLite refuses to bind to a statement still standing on a row, so the previous id's step
      // is undone first.
      st->reset();
      RAG_SQL(st->bind_int64(1, stored_unit_id(ids[i])));
      auto row = st->step();
      // Busy, I/O or a damaged file fail the fetch: a hit left out for it
      // would read as a smaller answer.
      if (!row) return std::unexpected(rag_error(row.error()));
      if (!*row) continue;
      constexpr auto kInteger = sqlite::Type::integer;
      // SQLite columns can hold any type and column_int64 would quietly convert text to a number,
      // so the types are checked before a value is read.
      if (st->column_type(0) != kInteger || st->column_type(5) != kInteger || st->column_type(8) != kInteger ||
          st->column_type(9) != kInteger)
        continue;
      auto corpus_text = text_column(*st, 1);
      if (!corpus_text) continue;
      auto corpus = parse_corpus(*corpus_text);
      if (!corpus) continue;
      std::optional<std::string> project;
      // NULL is a valid row without a project; any other value that is not readable text drops the
      // row.
      if (st->column_type(2) != sqlite::Type::null) {
        project = text_column(*st, 2);
        if (!project) continue;
      }
      auto kind = text_column(*st, 3);
      auto native = text_column(*st, 4);
      auto excerpt = text_column(*st, 10);
      if (!kind || !native || !text_column(*st, 6) || !text_column(*st, 7) || !excerpt) continue;
      out[i] = RagHit{*corpus,
                      std::move(project),
                      std::move(*kind),
                      std::move(*native),
                      to_u32(st->column_int64(5)),
                      std::move(*excerpt),
                      0.0f};
    }
    st->reset();
    return out;
  });
}

bool row_matches(const RagHit& hit, const RagQuery& q) {
  if (q.corpus && hit.corpus != *q.corpus) return false;
  // A hit without a project fails any project filter, even one for an empty name.
  if (q.project && (!hit.project || *hit.project != *q.project)) return false;
  if (q.kind && hit.kind != *q.kind) return false;
  return true;
}

}  // namespace velmora::rag::internal
