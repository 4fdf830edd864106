/*
 * Keeps sets of code index tables for the whole process, one per file and workspace, within limits
 * on entries and bytes, and opens a call's store connection on first use. A caller gets its set
 * from tables_for, then looks up parts in it and adds those it had to build; each addition has the
 * kept sets weighed again.
 */
#include "velmora_rust_indexer/internal/index_cache.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>

#include "velmora_common/blocking_pool.hpp"

namespace velmora::rust_indexer::internal {

namespace {

using Tables = common::Kept<std::string, CodeIndexTables>;

Tables& kept_tables() {
  static Tables kept{"code index tables",
                     {.entries = kKeptIndexes, .bytes = kKeptIndexBytes},
                     [](const CodeIndexTables& t) { return t.bytes(); }};
  return kept;
}

}  // namespace

void return_freed_memory() {
#if defined(__GLIBC__)
  // At most one trim is queued or running; calls made meanwhile return at once. Without glibc the
  // function does nothing.
  static std::atomic<bool> trimming{false};
  static common::BlockingPool thread{1};
  if (trimming.exchange(true)) return;
  thread.submit([] {
    (void)::malloc_trim(0);
    trimming = false;
  });
#endif
}

std::shared_ptr<const void> CodeIndexTables::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = parts_.find(key);
  return it == parts_.end() ? nullptr : it->second.first;
}

void CodeIndexTables::keep_any(const std::string& key, std::shared_ptr<const void> part, std::size_t bytes) {
  {
    // The lock must end with this block: weighing a set calls bytes(), which takes mu_ again.
    std::lock_guard lock(mu_);
    auto& slot = parts_[key];
    // Replacing a 30-byte part by one of 50 in a total of 100 gives 120; a new key's slot counts
    // as 0.
    bytes_ = bytes_ - slot.second + bytes;
    slot = {std::move(part), bytes};
  }
  // The tables grew: weighed again, the kept store may let older ones go.
  kept_tables().trim();
}

std::size_t CodeIndexTables::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

namespace {

// The file as the look names it (links resolved), then the workspace.
std::string tables_key(const common::FilesLook& look, hypergraph_core::WorkspaceId workspace) {
  return look.files().front().native() + '\n' + workspace.to_string();
}

}  // namespace

TablesFor tables_for(const common::FilesLook& look, hypergraph_core::WorkspaceId workspace) {
  const std::string key = tables_key(look, workspace);
  // Two first calls at once share one set of tables, built once.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto kept = kept_tables().find(key, look)) return {std::move(kept), true};
  auto fresh = std::make_shared<CodeIndexTables>();
  kept_tables().keep(key, look, fresh);
  // False tells the caller that the set is new and still empty.
  return {std::move(fresh), false};
}

void drop_tables(const common::FilesLook& look, hypergraph_core::WorkspaceId workspace) {
  kept_tables().drop(tables_key(look, workspace));
}

// The outcome of the first open is kept, failure included, so a failed open is not retried. The
// pointer leads into store_ and must not outlive this object.
std::expected<const hypergraph_core::HypergraphStore*, hypergraph_core::HypergraphError> CallConnection::get() {
  std::lock_guard lock(mu_);
  if (!store_) store_.emplace(hypergraph_core::HypergraphStore::open(path_));
  if (!*store_) return std::unexpected(store_->error());
  return &**store_;
}

}  // namespace velmora::rust_indexer::internal
