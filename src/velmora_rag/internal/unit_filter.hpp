#pragma once
// The filter columns (corpus, project, kind) of every registry row, and
// whether the dense backend holds a vector under the row's id: the
// filtered query's candidate list, "SELECT id FROM units WHERE ..." kept to
// the ids `contains` confirms, without reading one registry row or asking
// the backend once per candidate.
//
// It follows every write: the owner reads again the rows the registry's
// change log names (whoever wrote them), and the backend's wrapper
// (TrackedBackend) reports adds and removals.
//
// Locks: its own mutex, always taken last (after backend, registry).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velmora_rag/error.hpp"
#include "velmora_rag/internal/sqlite.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace velmora::rag::internal {

class UnitFilterTable {
 public:
  struct Filter {
    std::optional<std::string> corpus, project, kind;
  };

  // Every registry row read anew, a part at a time (each part in a read
  // transaction of its own), then put in place of the table.
  struct Load {
    explicit Load(std::int64_t at) : seq(at) {}
    std::int64_t seq;  // the change-log entry the registry was at before the first part
    std::int64_t next_id = INT64_MIN;
    bool done = false;
    struct Read {
      std::uint64_t id;
      std::optional<std::string> corpus, project, kind;
    };
    std::vector<Read> rows;
  };

  [[nodiscard]] bool loaded() const;
  // The registry's change-log entry the table holds the rows up to.
  [[nodiscard]] std::int64_t seq() const;
  // Reads the next registry rows (at most `limit`, by id) through
  // `registry` into `load`; true once the table has been read to its end.
  [[nodiscard]] static std::expected<bool, RagError> load_part(sqlite3* registry, Load& load, std::size_t limit);
  // Puts a finished load in place, with the backend's ids (read under the
  // backend's lock, so no add or removal falls between).
  void install(Load&& load, std::span<const std::uint64_t> vector_ids);
  // Forgets every row: the table is loaded again before its next use.
  void reset();
  // Reads the rows of `ids` again through `registry` (a row gone leaves the
  // table); unchanged on a failure.
  [[nodiscard]] std::expected<void, RagError> refresh(sqlite3* registry, std::span<const std::int64_t> ids,
                                                      std::int64_t seq);
  // Dense backend membership.
  void set_vector(std::uint64_t id, bool present);

  // Ids of the rows matching every present filter value whose vector the
  // backend holds, in no set order (the dense search's result does not
  // depend on it). Absent until the table is loaded.
  [[nodiscard]] std::optional<std::vector<std::uint64_t>> allowed(const Filter& filter) const;
  // Whether the table holds a row for `id` (false until it is loaded).
  [[nodiscard]] bool has_row(std::uint64_t id) const;

 private:
  static constexpr std::uint32_t kNoValue = 0;  // NULL, or a value no text equals
  struct Row {
    std::uint64_t id;
    std::uint32_t corpus, project, kind;
    bool has_vector;
  };
  std::uint32_t value_id(std::optional<std::string_view> text);
  // The caller holds mu_.
  void clear_locked();
  void set_row_locked(std::uint64_t id, std::optional<std::string_view> corpus,
                      std::optional<std::string_view> project, std::optional<std::string_view> kind);
  void erase_row_locked(std::uint64_t id);

  mutable std::shared_mutex mu_;
  bool loaded_ = false;
  std::int64_t seq_ = 0;
  std::vector<Row> rows_;
  std::unordered_map<std::uint64_t, std::size_t> at_;
  std::unordered_set<std::uint64_t> vectors_without_row_;
  std::unordered_map<std::string, std::uint32_t> values_;
};

// The backend of the unified index: a TurboBackend whose adds and removals
// are reported to the filter table.
class TrackedBackend final : public retrieval::DenseBackend {
 public:
  TrackedBackend(std::unique_ptr<retrieval::TurboBackend> inner, UnitFilterTable& table)
      : inner_(std::move(inner)), table_(table) {}

  [[nodiscard]] std::expected<void, retrieval::TurboError> add(std::span<const std::uint64_t> ids,
                                                               std::span<const float> vectors) override;
  bool remove(std::uint64_t id) override;
  [[nodiscard]] bool contains(std::uint64_t id) const override { return inner_->contains(id); }
  [[nodiscard]] retrieval::SearchResult search(std::span<const float> query, std::size_t k) const override {
    return inner_->search(query, k);
  }
  [[nodiscard]] retrieval::SearchResult search_filtered(std::span<const float> query, std::size_t k,
                                                        std::span<const std::uint64_t> allowlist) const override {
    return inner_->search_filtered(query, k, allowlist);
  }
  [[nodiscard]] std::size_t dim() const override { return inner_->dim(); }
  [[nodiscard]] std::size_t len() const override { return inner_->len(); }
  [[nodiscard]] bool is_empty() const override { return inner_->is_empty(); }
  [[nodiscard]] std::expected<void, retrieval::IoError> save(const std::filesystem::path& path) const override {
    return inner_->save(path);
  }
  [[nodiscard]] std::expected<void, retrieval::IoError> write_to(int fd) const override { return inner_->write_to(fd); }
  [[nodiscard]] std::vector<std::uint64_t> slot_ids() const { return inner_->slot_ids(); }

 private:
  std::unique_ptr<retrieval::TurboBackend> inner_;
  UnitFilterTable& table_;
};

}  // namespace velmora::rag::internal
