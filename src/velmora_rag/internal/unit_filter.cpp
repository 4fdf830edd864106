#include "velmora_rag/internal/unit_filter.hpp"

#include "velmora_rag/unit.hpp"
#include "velmora_sqlite/pager.hpp"

namespace velmora::rag::internal {

std::uint32_t UnitFilterTable::value_id(std::optional<std::string_view> text) {
  if (!text) return kNoValue;
  if (auto it = values_.find(*text); it != values_.end()) return it->second;
  return values_.emplace(std::string(*text), static_cast<std::uint32_t>(values_.size() + 1)).first->second;
}

std::uint32_t UnitFilterTable::value_id(std::optional<std::string_view> text, LastValue& last) {
  if (!text) return kNoValue;
  if (last.set && last.text == *text) return last.id;
  last = {std::string(*text), value_id(text), true};
  return last.id;
}

void UnitFilterTable::put(const Row& row) {
  const auto pos = at_.find_or_insert(row.id, static_cast<std::uint32_t>(rows_.size()));
  if (pos != common::SlotMap::kNone)
    rows_[pos] = row;
  else
    rows_.push_back(row);
}

void UnitFilterTable::set(std::uint64_t id, std::optional<std::string_view> corpus,
                          std::optional<std::string_view> project, std::optional<std::string_view> kind) {
  put(Row{id, value_id(corpus), value_id(project), value_id(kind)});
}

void UnitFilterTable::erase(std::uint64_t id) {
  const auto pos = at_.find(id);
  if (pos == common::SlotMap::kNone) return;
  at_.erase(id);
  if (pos + 1 != rows_.size()) {
    rows_[pos] = rows_.back();
    at_.set(rows_[pos].id, pos);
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

std::expected<void, RagError> UnitFilterTable::load(Db& registry, const retrieval::DenseBackend& backend,
                                                    const std::function<void(std::uint64_t, const Stmt&)>& also) {
  if (backend.is_empty()) return {};
  rows_.reserve(backend.len());
  at_.reserve(backend.len());
  LastValue corpus, project, kind;
  auto st =
      prepare(registry,
              "SELECT id, corpus, project, kind, content_sha, model, model_dim, model_ver FROM units WHERE id >= ?1 "
              "ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  return rag_result(sqlite::each_part(
      *st, sqlite::kRowsPerRead,
      [&](const Stmt& row) {
        const std::uint64_t id = loaded_unit_id(row.column_int64(0));
        if (!backend.contains(id)) return;
        put(Row{id, value_id(row.text_view(1), corpus), value_id(row.text_view(2), project),
                value_id(row.text_view(3), kind)});
        if (also) also(id, row);
      },
      [] { return true; }));
}

}  // namespace velmora::rag::internal
