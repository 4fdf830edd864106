#include "velmora_rag/internal/unit_filter.hpp"

#include "velmora_rag/unit.hpp"
#include "velmora_sqlite/pager.hpp"

namespace velmora::rag::internal {

std::uint32_t UnitFilterTable::value_id(std::optional<std::string_view> text) {
  if (!text) return kNoValue;
  auto [it, fresh] = values_.try_emplace(std::string(*text), static_cast<std::uint32_t>(values_.size() + 1));
  return it->second;
}

void UnitFilterTable::set(std::uint64_t id, std::optional<std::string_view> corpus,
                          std::optional<std::string_view> project, std::optional<std::string_view> kind) {
  const Row row{id, value_id(corpus), value_id(project), value_id(kind)};
  auto [it, fresh] = at_.try_emplace(id, rows_.size());
  if (fresh)
    rows_.push_back(row);
  else
    rows_[it->second] = row;
}

void UnitFilterTable::erase(std::uint64_t id) {
  auto it = at_.find(id);
  if (it == at_.end()) return;
  const std::size_t pos = it->second;
  at_.erase(it);
  if (pos + 1 != rows_.size()) {
    rows_[pos] = rows_.back();
    at_[rows_[pos].id] = pos;
  }
  rows_.pop_back();
}

std::vector<std::uint64_t> UnitFilterTable::allowed(const Filter& filter) const {
  std::vector<std::uint64_t> out;
  // A filter value no entry holds matches nothing; kAny matches every value.
  constexpr std::uint32_t kAny = UINT32_MAX;
  auto wanted = [&](const std::optional<std::string>& v, std::uint32_t& id) {
    if (!v) {
      id = kAny;
      return true;
    }
    auto it = values_.find(*v);
    if (it == values_.end()) return false;
    id = it->second;
    return true;
  };
  std::uint32_t c, p, k;
  if (!wanted(filter.corpus, c) || !wanted(filter.project, p) || !wanted(filter.kind, k)) return out;
  for (const Row& r : rows_)
    if ((c == kAny || r.corpus == c) && (p == kAny || r.project == p) && (k == kAny || r.kind == k))
      out.push_back(r.id);
  return out;
}

std::expected<void, RagError> UnitFilterTable::load(Db& registry, const retrieval::DenseBackend& backend) {
  if (backend.is_empty()) return {};
  auto st = prepare(registry, "SELECT id, corpus, project, kind FROM units WHERE id >= ?1 ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  return rag_result(sqlite::each_part(
      *st, sqlite::kRowsPerRead,
      [&](const Stmt& row) {
        const std::uint64_t id = loaded_unit_id(row.column_int64(0));
        if (backend.contains(id)) set(id, row.text_view(1), row.text_view(2), row.text_view(3));
      },
      [] { return true; }));
}

}  // namespace velmora::rag::internal
