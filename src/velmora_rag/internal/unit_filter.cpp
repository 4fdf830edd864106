#include "velmora_rag/internal/unit_filter.hpp"

#include "velmora_rag/unit.hpp"

namespace velmora::rag::internal {

bool UnitFilterTable::loaded() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

std::int64_t UnitFilterTable::seq() const {
  std::shared_lock lock(mu_);
  return seq_;
}

void UnitFilterTable::reset() {
  std::lock_guard lock(mu_);
  clear_locked();
}

bool UnitFilterTable::has_row(std::uint64_t id) const {
  std::shared_lock lock(mu_);
  return at_.contains(id);
}

void UnitFilterTable::clear_locked() {
  loaded_ = false;
  rows_.clear();
  at_.clear();
  vectors_without_row_.clear();
  values_.clear();
}

std::uint32_t UnitFilterTable::value_id(std::optional<std::string_view> text) {
  if (!text) return kNoValue;
  auto [it, fresh] = values_.try_emplace(std::string(*text), static_cast<std::uint32_t>(values_.size() + 1));
  return it->second;
}

namespace {

std::optional<std::string_view> text_of(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}

}  // namespace

std::expected<bool, RagError> UnitFilterTable::load_part(sqlite3* registry, Load& load, std::size_t limit) {
  if (load.done) return true;
  auto st = Stmt::prepare(registry, "SELECT id, corpus, project, kind FROM units WHERE id >= ?1 ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  RAG_TRY(st->bind_int64(1, load.next_id));
  RAG_TRY(st->bind_int64(2, static_cast<std::int64_t>(limit)));
  auto owned = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
  std::size_t n = 0;
  std::int64_t last = load.next_id;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    last = st->column_int64(0);
    load.rows.push_back({loaded_unit_id(last), owned(text_of(st->raw(), 1)), owned(text_of(st->raw(), 2)),
                         owned(text_of(st->raw(), 3))});
    ++n;
  }
  if (n < limit || last == INT64_MAX) {
    load.done = true;
  } else {
    load.next_id = last + 1;
  }
  return load.done;
}

void UnitFilterTable::install(Load&& load, std::span<const std::uint64_t> vector_ids) {
  std::lock_guard lock(mu_);
  clear_locked();
  rows_.reserve(load.rows.size());
  for (const auto& r : load.rows) {
    at_[r.id] = rows_.size();
    rows_.push_back({r.id, value_id(r.corpus), value_id(r.project), value_id(r.kind), false});
  }
  for (std::uint64_t id : vector_ids) {
    auto it = at_.find(id);
    if (it != at_.end())
      rows_[it->second].has_vector = true;
    else
      vectors_without_row_.insert(id);
  }
  loaded_ = true;
  seq_ = load.seq;
}

std::expected<void, RagError> UnitFilterTable::refresh(sqlite3* registry, std::span<const std::int64_t> ids,
                                                       std::int64_t seq) {
  struct Read {
    std::uint64_t id;
    bool present;
    std::optional<std::string> corpus, project, kind;
  };
  auto st = Stmt::prepare(registry, "SELECT corpus, project, kind FROM units WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<Read> reads;
  reads.reserve(ids.size());
  auto owned = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
  for (std::int64_t stored : ids) {
    st->reset();
    RAG_TRY(st->bind_int64(1, stored));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    Read r{loaded_unit_id(stored), *row, {}, {}, {}};
    if (*row) {
      r.corpus = owned(text_of(st->raw(), 0));
      r.project = owned(text_of(st->raw(), 1));
      r.kind = owned(text_of(st->raw(), 2));
    }
    reads.push_back(std::move(r));
  }
  std::lock_guard lock(mu_);
  if (!loaded_) return {};
  for (const Read& r : reads) {
    if (r.present)
      set_row_locked(r.id, r.corpus, r.project, r.kind);
    else
      erase_row_locked(r.id);
  }
  seq_ = seq;
  return {};
}

void UnitFilterTable::set_row_locked(std::uint64_t id, std::optional<std::string_view> corpus,
                                     std::optional<std::string_view> project, std::optional<std::string_view> kind) {
  const Row fresh{id, value_id(corpus), value_id(project), value_id(kind), false};
  auto it = at_.find(id);
  if (it != at_.end()) {
    Row& r = rows_[it->second];
    const bool has = r.has_vector;
    r = fresh;
    r.has_vector = has;
    return;
  }
  at_[id] = rows_.size();
  rows_.push_back(fresh);
  rows_.back().has_vector = vectors_without_row_.erase(id) > 0;
}

void UnitFilterTable::erase_row_locked(std::uint64_t id) {
  auto it = at_.find(id);
  if (it == at_.end()) return;
  const std::size_t pos = it->second;
  if (rows_[pos].has_vector) vectors_without_row_.insert(id);
  at_.erase(it);
  if (pos + 1 != rows_.size()) {
    rows_[pos] = rows_.back();
    at_[rows_[pos].id] = pos;
  }
  rows_.pop_back();
}

void UnitFilterTable::set_vector(std::uint64_t id, bool present) {
  std::lock_guard lock(mu_);
  if (!loaded_) return;
  auto it = at_.find(id);
  if (it != at_.end()) {
    rows_[it->second].has_vector = present;
  } else if (present) {
    vectors_without_row_.insert(id);
  } else {
    vectors_without_row_.erase(id);
  }
}

std::optional<std::vector<std::uint64_t>> UnitFilterTable::allowed(const Filter& filter) const {
  std::shared_lock lock(mu_);
  if (!loaded_) return std::nullopt;
  std::vector<std::uint64_t> out;
  // A filter value no row holds matches nothing; kAny matches every value.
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
    if (r.has_vector && (c == kAny || r.corpus == c) && (p == kAny || r.project == p) && (k == kAny || r.kind == k))
      out.push_back(r.id);
  return out;
}

std::expected<void, retrieval::TurboError> TrackedBackend::add(std::span<const std::uint64_t> ids,
                                                               std::span<const float> vectors) {
  auto added = inner_->add(ids, vectors);
  if (added)
    for (std::uint64_t id : ids) table_.set_vector(id, true);
  return added;
}

bool TrackedBackend::remove(std::uint64_t id) {
  const bool removed = inner_->remove(id);
  if (removed) table_.set_vector(id, false);
  return removed;
}

}  // namespace velmora::rag::internal
