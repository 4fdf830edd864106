/*
 * Forwards the index handle's calls to one owned state object and keeps the vectors tied to the
 * model that made them. Free functions reach that state through `state_of` and touch the dense
 * stores or the registry only inside its locked sections, passed as lambdas. `adopt_vectors_make`
 * uses `same_make` to decide whether loaded vectors stay or are dropped.
 */
#include "velmora_rag/unified_index.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/vector_rows.hpp"

namespace velmora::rag {

namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added here does not reach a
// registry already on disk.
constexpr const char* kUnitsSchema =
    "CREATE TABLE IF NOT EXISTS units (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  corpus TEXT NOT NULL,\n"
    "  project TEXT,\n"
    "  kind TEXT NOT NULL,\n"
    "  native_id TEXT NOT NULL,\n"
    "  ord INTEGER NOT NULL,\n"
    "  content_sha TEXT NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  model_dim INTEGER NOT NULL,\n"
    "  model_ver INTEGER NOT NULL,\n"
    "  excerpt TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS units_corpus ON units(corpus);\n"
    "CREATE INDEX IF NOT EXISTS units_project ON units(project);\n"
    "CREATE INDEX IF NOT EXISTS units_kind ON units(kind);\n"
    "CREATE INDEX IF NOT EXISTS units_native ON units(native_id);\n";

// The units table and its indexes, then the table of their vectors.
const std::string& schema_script() {
  // Built once, on first use, and kept for the life of the program, so the pointer
  // `units_schema_sql` returns stays valid.
  static const std::string script = std::string(kUnitsSchema) + internal::kVectorRowsSchema;
  return script;
}

}  // namespace

const char* units_schema_sql() { return schema_script().c_str(); }

UnifiedIndex::UnifiedIndex(std::unique_ptr<internal::IndexState> s) : s_(std::move(s)) {}
// Defined here, where `IndexState` is complete; the header only declares it. A moved-from handle
// holds no state and must not be used.
UnifiedIndex::UnifiedIndex(UnifiedIndex&&) noexcept = default;
UnifiedIndex& UnifiedIndex::operator=(UnifiedIndex&&) noexcept = default;
UnifiedIndex::~UnifiedIndex() = default;

const std::filesystem::path& UnifiedIndex::root() const { return s_->root(); }
std::size_t UnifiedIndex::dim() const { return s_->dim(); }
std::uint8_t UnifiedIndex::bit_width() const { return s_->bit_width(); }

namespace internal {

// Constness of the handle does not reach the state behind the pointer, so functions taking a const
// index can still lock it.
IndexState& state_of(const UnifiedIndex& index) { return *index.s_; }

}  // namespace internal

bool same_make(const VectorsMake& a, const VectorsMake& b) {
  // Equal lengths also keep the loop below within `b.check`.
  if (a.model != b.model || a.check.size() != b.check.size()) return false;
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.check.size(); ++i) {
    dot += double{a.check[i]} * b.check[i];
    aa += double{a.check[i]} * a.check[i];
    bb += double{b.check[i]} * b.check[i];
  }
  // Avoids dividing by zero: two all-zero or empty vectors match, one alone does not.
  if (aa == 0 || bb == 0) return aa == bb;
  const double na = std::sqrt(aa), nb = std::sqrt(bb);
  // Cosine ignores length, hence the norm test: 1.0 and 1.005 pass (0.005 against 0.01005), 1.0
  // and 1.02 do not.
  return dot / (na * nb) >= 0.999 && std::fabs(na - nb) <= 0.01 * std::max(na, nb);
}

MakeCheck adopt_vectors_make(UnifiedIndex& index, VectorsMake now) {
  return internal::state_of(index).write_dense([&](internal::DenseStores& d) {
    MakeCheck out;
    if (!d.vectors_make) {
      d.vectors_make = std::move(now);
      return out;
    }
    // The stored record stays, so small differences cannot add up over many starts.
    if (same_make(*d.vectors_make, now)) {
      out.outcome = MakeCheck::Outcome::same;
      return out;
    }
    out.outcome = MakeCheck::Outcome::changed;
    out.before = std::move(d.vectors_make);
    d.vectors_make = std::move(now);
    // Counted before the backend is emptied.
    out.dropped = d.backend->len();
    d.start_empty();
    // What unified.tvim holds is of the other model: it is saved over
    // whatever this start writes, and losing its vectors is no loss.
    d.loaded_file.reset();
    d.vectors_at_open = 0;
    return out;
  });
}

std::size_t vector_count(UnifiedIndex& index) {
  return internal::state_of(index).read_dense([](const internal::DenseStores& d) { return d.backend->len(); });
}

std::size_t vector_count_at_open(const UnifiedIndex& index) {
  return internal::state_of(index).read_dense([](const internal::DenseStores& d) { return d.vectors_at_open; });
}

std::optional<std::string> read_only_reason(const UnifiedIndex& index) { return internal::state_of(index).read_only(); }

void drop_rows_at_open(UnifiedIndex& index) {
  internal::state_of(index).with_registry([](internal::RegistryConn& r) { r.rows_at_open.reset(); });
}

std::expected<UnifiedIndex, RagError> open_unified_index(const std::filesystem::path& base, std::stop_token stop,
                                                         internal::IndexProbe* probe) {
  return UnifiedIndex::open(base / "rag", std::move(stop), probe);
}

}  // namespace velmora::rag
