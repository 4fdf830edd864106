/*
 * Keeps the mark of how far the vector rows are held, and resets the dense stores. The mark has a
 * mutex of its own, last in the lock order, so it can be moved from inside any other section.
 */
#include "velmora_rag/internal/index_state.hpp"

#include <algorithm>

#include "velmora_retrieval/turbo_backend.hpp"

namespace velmora::rag::internal {

IndexState::IndexState(std::filesystem::path root, std::filesystem::path registry_file,
                       std::filesystem::path readers_name, sqlite::OpenOptions readers,
                       std::optional<std::string> read_only)
    : root_(std::move(root)),
      registry_path_(std::move(registry_file)),
      read_only_(std::move(read_only)),
      readers_(std::move(readers_name), std::move(readers)) {}

std::optional<RagError> IndexState::read_only_error() const {
  if (!read_only_) return std::nullopt;
  return RagError(RagErrc::read_only, "cannot write in the index folder " + root_.string() + ": " + *read_only_);
}

std::int64_t IndexState::rows_held() const {
  common::MutexLock lock(held_mu_);
  return held_;
}

// Sets the mark outright, backwards too, unlike the two functions below.
void IndexState::set_rows_held(std::int64_t seq) {
  common::MutexLock lock(held_mu_);
  held_ = seq;
}

void IndexState::rows_read_up_to(std::int64_t seq) {
  common::MutexLock lock(held_mu_);
  held_ = std::max(held_, seq);
}

void IndexState::own_rows_committed(std::int64_t first, std::int64_t last) {
  common::MutexLock lock(held_mu_);
  // Standing at 10, a commit of 11 to 13 moves it to 13. Standing at 8 it stays, since moving
  // would skip rows 9 and 10, which may not have been read.
  if (held_ == first - 1) held_ = last;
}

void DenseStores::start_empty() {
  // A fresh backend rather than a removal per vector; its table goes with it.
  backend.reset();
  // Replaced only once the old backend is gone, since that one reports its removals to this table.
  filters = UnitFilterTable{};
  filters_failure.reset();
  backend = std::make_unique<TrackedBackend>(
      std::make_unique<retrieval::TurboBackend>(retrieval::kDenseDim, retrieval::kDenseBitWidth), filters);
  vector_content = {};
}

}  // namespace velmora::rag::internal
