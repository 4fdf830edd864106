#pragma once
// The filter columns (corpus, project, kind) of the units whose vectors the
// dense backend holds: the filtered query's dense candidates without reading
// the registry's matching rows or asking the backend once per candidate.
// The dense backend holds only this process's vectors (those unified.tvim
// held at the open, and those its own writes added since), so the table
// follows the backend, not the registry: a unit's entry is set when its
// vector is added (from its draft) or, for the vectors loaded at the open,
// from its registry row then, and goes when the vector goes. A hit's row is
// read anyway; the query checks it against the filter there, so a row
// another process changed since never passes for one it no longer matches.
//
// Locks: none of its own; the dense backend's lock guards it (exclusive to
// change it, shared to read it).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmora_common/slot_map.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/internal/index_db.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace velmora::rag::internal {

class UnitFilterTable {
 public:
  struct Filter {
    std::optional<std::string> corpus, project, kind;
  };

  void set(std::uint64_t id, std::optional<std::string_view> corpus, std::optional<std::string_view> project,
           std::optional<std::string_view> kind);
  void erase(std::uint64_t id);

  // Ids of the entries matching every present filter value, in no set
  // order (the dense search's result does not depend on it).
  [[nodiscard]] std::vector<std::uint64_t> allowed(const Filter& filter) const;
  [[nodiscard]] std::size_t size() const { return rows_.size(); }
  [[nodiscard]] bool contains(std::uint64_t id) const { return at_.contains(id); }

  // The entries are read in two steps, so that ranges of ids can be read on
  // connections and threads of their own, and before the vectors are there:
  // read_rows takes the registry rows whose stored id lies in [from, to],
  // by ascending id, each part of sqlite::kRowsPerRead rows a statement (and
  // a snapshot) of its own, with value ids of their own, touching nothing of
  // any table; `also` is shown each such row (columns id, corpus, project,
  // kind, content_sha, model, model_dim, model_ver), so one pass serves what
  // else wants them. keep() then enters those whose ids `backend` holds. A
  // stop ends the reading between statements (kReadStopped).
  struct Row {
    std::uint64_t id;
    std::uint32_t corpus, project, kind;
  };
  struct Staged {
    std::vector<Row> rows;
    std::vector<std::string> values;  // value id v (> 0) is values[v - 1]
  };
  [[nodiscard]] static std::expected<Staged, RagError> read_rows(
      Db& registry, std::int64_t from, std::int64_t to, const std::function<void(std::uint64_t, const Stmt&)>& also,
      std::stop_token stop = {});
  void keep(const Staged& staged, const retrieval::DenseBackend& backend);

 private:
  static constexpr std::uint32_t kNoValue = 0;  // NULL: no filter value equals it
  std::uint32_t value_id(std::optional<std::string_view> text);
  void put(const Row& row);

  // Looked up by a view of the text, without making a string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  std::vector<Row> rows_;
  common::SlotMap at_;  // id -> its row
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> values_;
};

// The backend of the unified index: a TurboBackend whose removals take the
// unit out of the filter table.
class TrackedBackend final : public retrieval::DenseBackend {
 public:
  TrackedBackend(std::unique_ptr<retrieval::TurboBackend> inner, UnitFilterTable& table)
      : inner_(std::move(inner)), table_(table) {}

  [[nodiscard]] std::expected<void, retrieval::TurboError> add(std::span<const std::uint64_t> ids,
                                                               std::span<const float> vectors) override {
    auto added = inner_->add(ids, vectors);
    if (added && !ids.empty()) ++changes_;
    return added;
  }
  bool remove(std::uint64_t id) override {
    table_.erase(id);
    const bool removed = inner_->remove(id);
    if (removed) ++changes_;
    return removed;
  }
  // How many adds and removals changed the vectors since the open, but for
  // those of replace_from_rows.
  [[nodiscard]] std::uint64_t changes() const { return changes_; }
  // The vectors of `ids` replaced by stored forms from the registry's
  // vector rows (`bytes`, row after row; TurboBackend::add_stored): a vector
  // any of them has goes first, with its filter entry. Counted apart
  // (rows_applied): the next start reads those rows again, so they need no
  // save of the vector file.
  [[nodiscard]] std::expected<void, retrieval::TurboError> replace_from_rows(std::span<const std::uint64_t> ids,
                                                                           std::span<const std::uint8_t> bytes) {
    for (std::uint64_t id : ids) {
      table_.erase(id);
      (void)inner_->remove(id);
    }
    auto added = inner_->add_stored(ids, bytes);
    if (added) {
      rows_applied_ += ids.size();
      return added;
    }
    // One bad row (a scale that is not finite) keeps none of its unit;
    // the others still go in.
    const std::size_t per = inner_->stored_bytes();
    for (std::size_t i = 0; i < ids.size() && bytes.size() == ids.size() * per; ++i)
      if (inner_->add_stored(ids.subspan(i, 1), bytes.subspan(i * per, per))) ++rows_applied_;
    return added;
  }
  [[nodiscard]] std::uint64_t rows_applied() const { return rows_applied_; }
  [[nodiscard]] std::size_t stored_bytes() const { return inner_->stored_bytes(); }
  [[nodiscard]] bool calibrated() const { return inner_->calibrated(); }
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> stored_forms(std::span<const std::uint64_t> ids) const {
    return inner_->stored_forms(ids);
  }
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
  std::uint64_t changes_ = 0;
  std::uint64_t rows_applied_ = 0;
};

}  // namespace velmora::rag::internal
