#include "velmora_rust_indexer/internal/index_cache.hpp"

#include <list>

namespace velmora::rust_indexer::internal {

std::expected<std::uint64_t, IndexerError> CodeIndexEntry::refresh() {
  std::lock_guard lock(mu_);
  auto stamp = store_.change_stamp();
  if (!stamp) return std::unexpected(IndexerError::substrate(std::move(stamp.error())));
  if (stamp_ && *stamp_ == *stamp) return generation_;
  if (stamp_) {
    // Another connection committed: what was built is of an older file, and
    // the schema may be gone with a table someone dropped.
    parts_.clear();
    if (auto ok = store_.apply_schema(); !ok) return std::unexpected(IndexerError::substrate(std::move(ok.error())));
    // Whatever the schema wrote is this connection's own change, not the
    // next call's news.
    stamp = store_.change_stamp();
    if (!stamp) return std::unexpected(IndexerError::substrate(std::move(stamp.error())));
  }
  stamp_ = *stamp;
  return ++generation_;
}

std::expected<std::shared_ptr<CodeIndexEntry>, IndexerError> kept_index(const std::filesystem::path& store_path,
                                                                        dev_t dev, ino_t ino) {
  static std::mutex mu;
  // Most recently used first. Keyed by the file, not the path: two paths to
  // one file (a compose root linked to a crate's index) share one entry. A
  // kept entry holds its file open, so no other file can take its inode.
  static std::list<std::pair<std::string, std::shared_ptr<CodeIndexEntry>>> kept;
  std::lock_guard lock(mu);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (!it->second->same_file(dev, ino)) continue;
    kept.splice(kept.begin(), kept, it);
    return kept.front().second;
  }
  // The file once at this path is not the one there now: let it go.
  std::erase_if(kept, [&](const auto& k) { return k.first == store_path.native(); });
  auto store = hypergraph_core::HypergraphStore::open(store_path);
  if (!store) return std::unexpected(IndexerError::substrate(std::move(store.error())));
  kept.emplace_front(store_path.native(), std::make_shared<CodeIndexEntry>(std::move(*store), dev, ino));
  while (kept.size() > kKeptIndexes) kept.pop_back();
  return kept.front().second;
}

}  // namespace velmora::rust_indexer::internal
