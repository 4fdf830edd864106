/*
 * Keeps a compact row of small integers per unit, so that filtering compares numbers instead of
 * strings. Texts become ids through one map shared by the three columns, and a second map leads
 * from a unit id to its row's position. Bulk loading goes through read_rows, which numbers values
 * privately and touches no table, and then keep, which translates those numbers into the table's
 * own.
 */
#include "velmora_rag/internal/unit_filter.hpp"

#include "velmora_rag/internal/lexical_index.hpp"


#include "velmora_rag/unit.hpp"
#include "velmora_sqlite/pager.hpp"

namespace velmora::rag::internal {

std::uint32_t UnitFilterTable::value_id(std::optional<std::string_view> text) {
  if (!text) return kNoValue;
  if (auto it = values_.find(*text); it != values_.end()) return it->second;
  // Ids start at 1 because 0 stands for NULL. Erasing a unit leaves its values in the map, so the
  // size keeps growing with new values and no id is given out twice.
  return values_.emplace(std::string(*text), static_cast<std::uint32_t>(values_.size() + 1)).first->second;
}

void UnitFilterTable::put(const Row& row) {
  // kNone means the id was new and is now mapped to the current end of `rows_`; the push_back must
  // follow so that the row lands there.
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
  // The last row fills the gap, so removal moves one row at most. Erasing A from [A, B, C] gives
  // [C, B] and remaps C to position 0, which is why row order means nothing.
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
  // A row's NULL column holds 0, which no looked-up id equals, so it passes only where the filter
  // leaves that column out.
  for (const Row& r : rows_)
    if ((c == kAny || r.corpus == c) && (p == kAny || r.project == p) && (k == kAny || r.kind == k))
      out.push_back(r.id);
  return out;
}

std::expected<UnitFilterTable::Staged, RagError> UnitFilterTable::read_rows(
    Db& registry, std::int64_t from, std::int64_t to, const std::function<void(std::uint64_t, const Stmt&)>& also,
    std::stop_token stop) {
  Staged out;
  // Rows read in a row mostly repeat their corpus, project and kind: each
  // column remembers its last value.
  struct Last {
    std::string text;
    std::uint32_t id = kNoValue;
    bool set = false;
  } last[3];
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> ids;
  auto value = [&](std::optional<std::string_view> text, Last& l) -> std::uint32_t {
    if (!text) return kNoValue;
    if (l.set && l.text == *text) return l.id;
    auto it = ids.find(*text);
    if (it == ids.end()) {
      // The text is appended before its id is taken from the size, so the first value gets id 1
      // and sits at values[0].
      out.values.emplace_back(*text);
      it = ids.emplace(std::string(*text), static_cast<std::uint32_t>(out.values.size())).first;
    }
    l = {std::string(*text), it->second, true};
    return l.id;
  };
  // max() lets `from` win while the pager's key is still below it: with from = 100, a key of 5
  // starts at 100 and a key of 1125 at 1125.
  auto st = prepare(registry,
                    "SELECT id, corpus, project, kind, content_sha, model, model_dim, model_ver FROM units "
                    "WHERE id >= max(?1, ?3) AND id <= ?4 ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  auto read = sqlite::each_part(
      *st, sqlite::kRowsPerRead,
      [&](const Stmt& row) {
        const std::uint64_t id = loaded_unit_id(row.column_int64(0));
        out.rows.push_back(Row{id, value(row.text_view(1), last[0]), value(row.text_view(2), last[1]),
                               value(row.text_view(3), last[2])});
        if (also) also(id, row);
      },
      [&] { return !stop.stop_requested(); },
      [&](Stmt& part) -> std::expected<void, sqlite::Error> {
        if (auto ok = part.bind_int64(3, from); !ok) return ok;
        return part.bind_int64(4, to);
      });
  if (!read) return std::unexpected(rag_error(read.error()));
  // A stop ends the paging without an error, so it is checked again here; otherwise a partial
  // result would pass for the whole range.
  if (stop.stop_requested()) return std::unexpected(RagError(RagErrc::stopped, kReadStopped));
  return out;
}

void UnitFilterTable::keep(const Staged& staged, const retrieval::DenseBackend& backend) {
  // Maps staged ids to the table's, with slot 0 left as NULL. If the table holds only "y" as 1 and
  // the staged values are "x", "y", this becomes {0, 2, 1}.
  std::vector<std::uint32_t> ours(staged.values.size() + 1, kNoValue);
  for (std::size_t v = 0; v < staged.values.size(); ++v) ours[v + 1] = value_id(staged.values[v]);
  rows_.reserve(rows_.size() + staged.rows.size());
  at_.reserve(rows_.size() + staged.rows.size());
  // Rows whose vector the backend lacks are dropped, since the table mirrors the backend; an entry
  // already present is overwritten.
  for (const Row& r : staged.rows)
    if (backend.contains(r.id)) put(Row{r.id, ours[r.corpus], ours[r.project], ours[r.kind]});
}

}  // namespace velmora::rag::internal
